#!/usr/bin/env bash
# The packer's own output, end to end: pack a folder in both layouts, then
# inspect, verify, list and extract it, and compare the tree with the input.
set -euo pipefail
pelorun=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
input="$work/input"
# The smallest file the packer takes for a Windows program: "MZ", and
# "PE\0\0" at the offset the DOS header keeps at 0x3C; then $1.
stand_in_program() { printf 'MZ'; head -c 58 /dev/zero; printf '\x40\0\0\0PE\0\0%s' "$1"; }
mkdir -p "$input/data/nested deeper" "$input/empty dir"
stand_in_program 'not really a program' >"$input/app.exe"
printf 'hello\n' >"$input/data/greeting.txt"
head -c 300000 /dev/urandom >"$input/data/nested deeper/noise.bin"
printf 'read only\n' >"$input/data/locked.txt"
chmod 0444 "$input/data/locked.txt"
ln "$input/data/greeting.txt" "$input/data/same-file.txt"
stand_in_program 'launcher stand-in' >"$work/launcher.exe"

for layout in embedded side-file; do
  extra=()
  [ "$layout" = side-file ] && extra=(--side-file)
  package="$work/$layout.exe"
  "$pelorun" pack "$input" --exec app.exe -o "$package" --launcher "$work/launcher.exe" \
    --title "Round trip" "${extra[@]}" -- "an argument" ""
  "$pelorun" inspect "$package" >"$work/$layout.inspect"
  grep -q "Round trip" "$work/$layout.inspect"
  "$pelorun" verify "$package"
  "$pelorun" list "$package" >"$work/$layout.list"
  grep -q "app.exe" "$work/$layout.list"
  "$pelorun" extract "$package" "$work/$layout.out"
  diff -r "$input" "$work/$layout.out"
done

# A damaged payload is a failure with the launcher's text, never a success.
cp "$work/side-file.data" "$work/damaged.data"
stand_in_program 'launcher stand-in' >"$work/damaged.exe"
tail -c "$(( $(stat -c %s "$work/side-file.exe") - $(stat -c %s "$work/launcher.exe") ))" "$work/side-file.exe" >>"$work/damaged.exe"
truncate -s 100 "$work/damaged.data"
if "$pelorun" verify "$work/damaged.exe" 2>"$work/damaged.err"; then
  echo "verify accepted a truncated payload" >&2
  exit 1
fi
grep -q "incomplete frame" "$work/damaged.err"
echo "packer round trip: ok"
