#!/bin/sh
# What help2man reads to write the man page: the program's help, then each
# command's under a heading of its own. The program is given in $PELORUN.
set -e
if [ "$1" = --version ]; then
  exec "$PELORUN" --version
fi
"$PELORUN" --help
for command in $("$PELORUN" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF { print $1 }'); do
  printf '\nCommand %s:\n' "$command"
  # The description, a blank line, then the usage and the rest, indented so
  # that help2man keeps them under the heading.
  "$PELORUN" help "$command" | sed 's/^./  &/; 1G'
done
