#!/usr/bin/env bash
# The job of carreg's listing and color report done by awk and a stable
# sort: see peer_sqlite.sh for what it prints.
#
#   bench/peer_awk.sh RECORDS QUERY > OUT
set -euo pipefail
records=$1 query=$2
export LC_ALL=C
matches=$(mktemp)
trap 'rm -f "$matches"' EXIT

blocks='{ printf "Brand: %s\nOwner: %s\nColor: %s\nNumber: %s\n-----------\n", $1, $2, $3, $4 }'
awk -F';' "$blocks" "$records"
printf 'Color=\nOwners of cars:\n'
awk -F';' -v q="$query" '$3 == q' "$records" | sort -s -t';' -k2,2 > "$matches"
awk -F';' '{ print NR "." $2 }' "$matches"
printf '\nCars of color %s\n' "$query"
awk -F';' "$blocks" "$matches"
