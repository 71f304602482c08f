#!/usr/bin/env bash
# bench/order.sh: the order group, as BENCHMARKS.md's section on join order
# measures it, in interleaved rounds (bench/run.sh -i).
#
# usage: bench/order.sh [-l] [-B BASE] [-b RELJOIN] [-o DIR]
#   (none)     every workload of the order group at scale 1.0: reljoin on every
#              core and on one, the floor, DuckDB (C API, every core) and SQLite,
#              3 rounds, a tool's checked run stopped after 60 s
#   -l         instead, the larger sizes the group is measured at,
#              each bad order beside its good one, one round, no one-thread
#              runs: enrol at 64k students (-s 4), star at 1,600 rows a
#              dimension (-s 2.5), path at 64k rows (-s 8), many with 100,000
#              names (-s 10) and cycle with m = 16,000 (-s 2), stopped after 300 s
#   -B BASE    an earlier reljoin binary beside this one (run.sh's base and
#              base-1): before and after in one run
#   -b PATH    reljoin binary (as for run.sh)
#   -o DIR     where the results files go (default bench/data): order-1.0.md,
#              or with -l order-<first workload>-<scale>.md
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
large=0 base="" reljoin=() out=$here/data
while getopts ":lB:b:o:h" opt; do
  case $opt in
    l) large=1 ;;
    B) base=$OPTARG ;;
    b) reljoin=(-b "$OPTARG") ;;
    o) out=$OPTARG ;;
    *) sed -n '2,20p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
mkdir -p "$out"
with_base=() tools=reljoin,reljoin-1,floor,duckdb-c,sqlite big_tools=reljoin,duckdb-c,sqlite
if [[ -n $base ]]; then
  with_base=(-B "$base")
  tools+=,base,base-1
  big_tools+=,base
fi

if ((!large)); then
  exec "$here/run.sh" -i -r 3 -T 60 "${reljoin[@]}" "${with_base[@]}" -t "$tools" -o "$out/order-1.0.md" order
fi
for job in "4 enrol_bad enrol_good" "2.5 star_bad star_good" "8 path_bad path_good" "10 many" "2 cycle"; do
  read -r scale names <<<"$job"
  "$here/run.sh" -i -r 1 -T 300 -s "$scale" "${reljoin[@]}" "${with_base[@]}" -t "$big_tools" \
    -o "$out/order-${names%% *}-$scale.md" $names
done
