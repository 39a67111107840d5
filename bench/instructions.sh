#!/usr/bin/env bash
# Counts the instructions that carreg runs per record, with valgrind's
# callgrind, on a session of 100,000 records over 10 colors whose query
# matches about one in ten. The count repeats for the same binary and
# machine, whatever else the machine is doing.
#
#   bench/instructions.sh [CARREG]      (default build/carreg)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
carreg=$(realpath "${1:-$top/build/carreg}")
command -v valgrind > /dev/null || { echo "instructions.sh: needs valgrind" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
records=100000
python3 "$top/bench/session.py" "$records" 10 1 > "$work/session"
mkdir "$work/run"
(cd "$work/run" && valgrind --tool=callgrind --callgrind-out-file=/dev/null "$carreg" \
    < "$work/session" > /dev/null 2> "$work/callgrind")
total=$(sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "$work/callgrind")
[ -n "$total" ] || { cat "$work/callgrind" >&2; exit 1; }
echo "$total instructions, $((total / records)) a record"
