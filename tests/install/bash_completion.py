#!/usr/bin/env python3
"""The bash completion script offers exactly what the packer's help lists:
every command of `pelorun --help` (and `help`), the program's own options,
and for each command every option of `pelorun help COMMAND`, no more and no
fewer. A new option without its completion, or a completion for an option
that is gone, fails here with its name.

usage: bash_completion.py PELORUN COMPLETION_SCRIPT BASH
"""

import re
import subprocess
import sys

# `help` is the packer's own word, not one of its commands.
PSEUDO_COMMANDS = {"help"}


def help_text(pelorun, *args):
    result = subprocess.run([pelorun, *args], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"FAIL: pelorun {' '.join(args)} ended with {result.returncode}: {result.stderr}")
    return result.stdout


def sections(text):
    """The help's sections by their lower-case title ("options", ...), each
    a list of its indented lines; an option group's own "Options:" adds to
    the command's."""
    found = {}
    current = None
    for line in text.splitlines():
        title = re.fullmatch(r"\s*([A-Za-z]+):\s*", line)
        if title:
            current = found.setdefault(title.group(1).lower(), [])
        elif current is not None and line.startswith("  "):
            current.append(line.strip())
        elif not line.strip():
            continue
        else:
            current = None
    return found


def option_names(text):
    """Every option name in the help's options section: the leading words
    of a line that begin with '-' ("-o, --output TEXT", "-o,--output")."""
    names = set()
    for line in sections(text).get("options", []):
        words = line.split()
        joined = True
        for word in words:
            if not (joined and word.startswith("-")):
                break
            names.update(name for name in word.split(",") if name)
            joined = word.endswith(",")
    return names


def command_names(text):
    return {line.split()[0] for line in sections(text).get("subcommands", [])}


def completions(bash, script, words):
    """What the completion offers for the command line `words`, the last
    word being the one under the cursor."""
    program = (
        'source "$1"; shift\n'
        'COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))\n'
        '_pelorun\n'
        'printf "%s\\n" "${COMPREPLY[@]}"\n')
    result = subprocess.run([bash, "--norc", "-c", program, "bash", script, *words],
                            capture_output=True, text=True)
    if result.returncode != 0 or result.stderr:
        sys.exit(f"FAIL: completing {words}: {result.stderr}")
    return {line for line in result.stdout.splitlines() if line}


def main():
    pelorun, script, bash = sys.argv[1:4]
    top = help_text(pelorun, "--help")
    commands = command_names(top)
    if not {"pack", "inspect", "extract", "list", "verify"} <= commands:
        sys.exit(f"FAIL: commands not read from the help: {sorted(commands)}\n{top}")

    # (what is typed, what the completion must offer exactly)
    cases = [(["pelorun", ""], commands | PSEUDO_COMMANDS | option_names(top)),
             (["pelorun", "help", ""], commands)]
    for command in sorted(commands):
        options = option_names(help_text(pelorun, "help", command))
        if "--help" not in options:
            sys.exit(f"FAIL: no options read from the help of {command}")
        cases.append((["pelorun", command, "-"], options))
    # Options after others, and a prefix that narrows the choice.
    cases.append((["pelorun", "-V", "pack", "in", "--side-file", "--l"], {"--level", "--launcher"}))
    # After pack's "--" every word is the packed program's.
    cases.append((["pelorun", "pack", "in", "--", "-"], set()))

    failures = []
    for words, expected in cases:
        offered = completions(bash, script, words)
        if offered != expected:
            failures.append(f"{' '.join(words)!r}: missing {sorted(expected - offered)}, "
                            f"not in the help {sorted(offered - expected)}")
    if failures:
        sys.exit("FAIL: the completion script is out of step with the help:\n  " + "\n  ".join(failures))
    print(f"ok: {len(cases)} command lines")


if __name__ == "__main__":
    main()
