#!/usr/bin/env bash
# bench/sqlite_join.sh OUT.csv A.csv B.csv [C.csv ...]
#
# Natural join of the CSV files from left to right in an in-memory SQLite
# database: each file is loaded with .import --csv into a table named after
# the file (the part after the last "_"), once even when it is named twice,
# and each place in the join gets an alias of its own; the join result goes
# to OUT.csv with a header row.  SQLite joins associate to the left; a
# NATURAL JOIN without a shared column is the full product.
set -euo pipefail
if (($# < 3)); then
  echo "usage: $0 OUT.csv A.csv B.csv [C.csv ...]" >&2
  exit 2
fi
out=$1
shift
script=".bail on
.mode csv
.headers on
"
from=""
declare -A imported=()
i=0
for csv in "$@"; do
  base=${csv##*/}
  base=${base%.csv}
  table=${base##*_}
  if [[ -z ${imported[$table]:-} ]]; then
    script+=".import --csv '$csv' \"$table\"
"
    imported[$table]=1
  fi
  if [[ -z $from ]]; then from="\"$table\" AS t$i"; else from+=" NATURAL JOIN \"$table\" AS t$i"; fi
  i=$((i + 1))
done
script+=".output '$out'
SELECT * FROM $from;
.output stdout
"
exec sqlite3 -batch :memory: <<<"$script"
