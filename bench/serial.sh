#!/usr/bin/env bash
# bench/serial.sh: how much of reljoin's processor time runs on one thread.
#
# usage: bench/serial.sh [-s SCALE] [-t THREADS] [-b RELJOIN] [WORKLOAD...]
#   WORKLOAD   as for bench/run.sh (default: w1 w2 w3 w4 w5 w6_1m w6_4m)
#   -s SCALE   the data's scale (default 1.0; made by bench/run.sh's generator)
#   -t THREADS RELJOIN_THREADS for the run (default 2)
#   -b PATH    reljoin binary (default: $RELJOIN, else build/reljoin)
#
# Runs reljoin once per workload under `perf record -e cpu-clock` (10 kHz,
# every thread), its output removed and the disk flushed first, and cuts the
# run into windows of 2 ms. A window in which one thread alone was sampled
# is serial: its samples count as time that more cores would not shorten.
# Prints per workload the processor seconds sampled, the serial fraction
# (serial samples / all samples), what Amdahl's law then predicts for 8 and
# 16 cores (1 / (s + (1 - s) / n)), and, apart, the share of samples in the
# kernel's copy of the output into the page cache, which all threads do one
# at a time (the writes of one file are serialized by the system), so that
# it bounds the speed-up too. Needs perf (Debian's linux-perf).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
scale=1.0 threads=2 reljoin=${RELJOIN:-$root/build/reljoin}
while getopts ":s:t:b:h" opt; do
  case $opt in
    s) scale=$OPTARG ;;
    t) threads=$OPTARG ;;
    b) reljoin=$OPTARG ;;
    *) sed -n '2,19p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
(($# > 0)) || set -- w1 w2 w3 w4 w5 w6_1m w6_4m
command -v perf >/dev/null || { echo "serial.sh: perf is missing (apt-get install linux-perf)" >&2; exit 2; }

data=$here/data/scale-$scale
gen=$here/data/build/reljoin_gen
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '%-8s %10s %10s %8s %8s %12s\n' workload "cpu s" serial "8 cores" "16 cores" "page copy"
for w in "$@"; do
  if [[ ! -s $data/$w.txt ]]; then
    [[ -x $gen ]] || { cmake -S "$here" -B "$here/data/build" -DCMAKE_BUILD_TYPE=Release >/dev/null &&
      cmake --build "$here/data/build" --target reljoin_gen >/dev/null; }
    mkdir -p "$data"
    "$gen" "$w" "$scale" "$data" >/dev/null
  fi
  rm -f "$work/out.txt"
  sync
  RELJOIN_THREADS=$threads perf record -q -F 10000 -e cpu-clock -o "$work/perf.data" \
    "$reljoin" "$data/$w.txt" "$work/out.txt" >/dev/null 2>&1
  perf script -i "$work/perf.data" -F tid,time,ip,sym 2>/dev/null | awk -v w="$w" '
    {
      t = $2; sub(":", "", t); window = int(t * 500)
      samples[window]++; threads[window, $1] = 1
      if (!((window, $1) in seen)) { seen[window, $1] = 1; count[window]++ }
      all++
      if ($4 ~ /copy_folio_from_iter|copy_page_from_iter|_copy_from_iter/) copies++
    }
    END {
      for (x in samples) if (count[x] == 1) serial += samples[x]
      s = serial / all
      printf "%-8s %10.2f %9.1f%% %8.2f %8.2f %11.1f%%\n", w, all / 10000, 100 * s,
        1 / (s + (1 - s) / 8), 1 / (s + (1 - s) / 16), 100 * copies / all
    }'
done
