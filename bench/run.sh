#!/usr/bin/env bash
# bench/run.sh: reljoin side by side with DuckDB, SQLite, Miller and the floor.
#
# usage: bench/run.sh [-q] [-i] [-s SCALE] [-r RUNS] [-T SECS] [-b RELJOIN] [-B BASE] [-t TOOLS] [-o FILE] [WORKLOAD...]
#   WORKLOAD   w1 w2 w3 w4 w5 w6_100k w6_1m w6_4m probe_4m, or w6 for the
#              three w6_* (default, or all: these nine); the order group,
#              apart since its bad orders take today's reljoin seconds a run:
#              enrol_bad enrol_good star_bad star_good path_bad path_good
#              twice many cycle, or order for the nine
#   -q         quick smoke run: scale 0.01 (unless -s) and 2 timed runs (unless -r)
#   -i         interleaved rounds instead of hyperfine: each round runs every
#              tool once, in turn, after removing its output and flushing the
#              disk (sync), so that no tool pays for the last one's output and
#              a change in the machine's load falls on all tools alike
#   -s SCALE   row-count factor for the generated data (default 1.0)
#   -r RUNS    timed runs per tool after one warmup run (default 3)
#   -T SECS    a tool whose checked run takes longer is stopped and not timed
#              (default: no limit)
#   -b PATH    reljoin binary (default: $RELJOIN, else build/reljoin in the repository)
#   -B PATH    an earlier reljoin binary, measured as the tools base and base-1
#              (all threads, one thread) beside reljoin and reljoin-1: before
#              and after a change in one run
#   -t TOOLS   comma-separated subset of reljoin,reljoin-1,reljoin-4,floor,duckdb,duckdb-c,
#              duckdb-c-1,polars,sqlite,miller,base,base-1 (default: all but base
#              and base-1, which -B adds)
#   -o FILE    markdown table of the results (default: bench/data/results-<scale>.md);
#              with gnuplot, bench/chart.sh draws it beside as FILE's .svg
# environment:
#   RELJOIN      reljoin binary, as -b
#   RELJOIN_GEN  generator binary (default: bench/CMakeLists.txt built into bench/data/build)
#   DUCKDB_JOIN  DuckDB peer through the C API (default: built there too)
#
# Tools: reljoin with its default thread count (RELJOIN_THREADS is unset for
# it), reljoin-1 with RELJOIN_THREADS=1 and reljoin-4 with 4; duckdb is DuckDB through Node
# (duckdb_join.mjs, all threads), duckdb-c the same join through DuckDB's C API
# (duckdb_join.cpp, all threads), duckdb-c-1 that with SET threads = 1;
# polars is Polars through Node (polars_join.mjs, all threads).
#
# For each workload: generate the data into bench/data/scale-<scale>/ if it is
# missing; run every tool once under /usr/bin/time -v, checking its output (the
# outputs of reljoin, reljoin-1 and the floor must equal <w>.expected byte for
# byte, a peer's CSV must hold <w>.rows rows, the rows of <w>.result as a set)
# and reading its peak resident set
# size; then time all tools that passed in one hyperfine invocation (--warmup 1,
# --runs RUNS, --export-json).  Prints per workload the median wall seconds, the
# peak memory, and reljoin's and reljoin-1's medians divided by each tool's
# median.
#
# The floor is `cat` of the relation file and of the result part of the
# expected output into one file: the bytes reljoin has to read and write anyway.
# Install the tools with bench/install-peers.sh.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
all_workloads=(w1 w2 w3 w4 w5 w6_100k w6_1m w6_4m probe_4m)
order_workloads=(enrol_bad enrol_good star_bad star_good path_bad path_good twice many cycle)
all_tools=(reljoin reljoin-1 reljoin-4 floor duckdb duckdb-c duckdb-c-1 polars sqlite miller)

die() {
  echo "run.sh: $*" >&2
  exit 2
}
usage() {
  sed -n '2,31p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit "${1:-2}"
}

quick=0 interleaved=0 scale="" runs="" out_md="" tools_arg="" base="" limit=0
reljoin=${RELJOIN:-$root/build/reljoin}
while getopts ":qis:r:T:b:B:t:o:h" opt; do
  case $opt in
    q) quick=1 ;;
    i) interleaved=1 ;;
    s) scale=$OPTARG ;;
    r) runs=$OPTARG ;;
    T) limit=$OPTARG ;;
    b) reljoin=$OPTARG ;;
    B) base=$OPTARG ;;
    t) tools_arg=$OPTARG ;;
    o) out_md=$OPTARG ;;
    h) usage 0 ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))

if [[ -z $scale ]]; then if ((quick)); then scale=0.01; else scale=1.0; fi; fi
if [[ -z $runs ]]; then if ((quick)); then runs=2; else runs=3; fi; fi
[[ $scale =~ ^[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)?$ ]] || die "bad scale: $scale"
[[ $runs =~ ^[1-9][0-9]*$ ]] || die "bad run count: $runs"
[[ $limit =~ ^[0-9]+$ ]] || die "bad time limit: $limit"

workloads=()
if (($# == 0)); then set -- all; fi
for w in "$@"; do
  case $w in
    all) workloads+=("${all_workloads[@]}") ;;
    w6) workloads+=(w6_100k w6_1m w6_4m) ;;
    order) workloads+=("${order_workloads[@]}") ;;
    *) [[ " ${all_workloads[*]} ${order_workloads[*]} " == *" $w "* ]] || die "unknown workload: $w"
      workloads+=("$w") ;;
  esac
done

tools=("${all_tools[@]}")
if [[ -n $tools_arg ]]; then
  IFS=, read -ra tools <<<"$tools_arg"
  for t in "${tools[@]}"; do
    [[ " ${all_tools[*]} base base-1 " == *" $t "* ]] || die "unknown tool: $t"
  done
fi
has_tool() { [[ " ${tools[*]} " == *" $1 "* ]]; }
if [[ -n $base ]]; then
  [[ -x $base ]] || die "no base binary at $base"
  base=$(cd "$(dirname "$base")" && pwd)/$(basename "$base")
  has_tool base || tools+=(base)
  has_tool base-1 || tools+=(base-1)
elif has_tool base || has_tool base-1; then
  die "the tools base and base-1 need -B"
fi

# "reljoin" means the binary's own default, whatever the caller's environment says.
unset RELJOIN_THREADS
if has_tool reljoin || has_tool reljoin-1 || has_tool reljoin-4; then
  if [[ $reljoin != /* && -e $root/$reljoin ]]; then reljoin=$root/$reljoin; fi
  if [[ ! -x $reljoin ]]; then
    echo "run.sh: no reljoin binary at $reljoin: measuring the other tools only" >&2
    kept=()
    for t in "${tools[@]}"; do [[ $t == reljoin || $t == reljoin-1 || $t == reljoin-4 ]] || kept+=("$t"); done
    tools=("${kept[@]}")
  else
    reljoin=$(cd "$(dirname "$reljoin")" && pwd)/$(basename "$reljoin")
  fi
fi

command -v hyperfine >/dev/null || die "hyperfine is missing: run bench/install-peers.sh"
[[ -x /usr/bin/time ]] || die "/usr/bin/time is missing: run bench/install-peers.sh"
command -v jq >/dev/null || die "jq is missing (apt-get install jq)"
if has_tool duckdb && [[ ! -d $here/node_modules/@duckdb/node-api ]]; then
  die "DuckDB's node client is missing: run bench/install-peers.sh"
fi
if has_tool polars && [[ ! -d $here/node_modules/nodejs-polars ]]; then
  die "Polars' node client is missing: run bench/install-peers.sh"
fi
if [[ -z ${DUCKDB_JOIN:-} ]] && { has_tool duckdb-c || has_tool duckdb-c-1; } &&
  ! compgen -G "$here/node_modules/@duckdb/node-bindings-*/libduckdb.so" >/dev/null; then
  die "DuckDB's C library is missing: run bench/install-peers.sh"
fi
if has_tool sqlite; then command -v sqlite3 >/dev/null || die "sqlite3 is missing: run bench/install-peers.sh"; fi
if has_tool miller; then command -v mlr >/dev/null || die "mlr is missing: run bench/install-peers.sh"; fi

data=$here/data/scale-$scale
outs=$here/data/out
mkdir -p "$data" "$outs"
out_md=${out_md:-$here/data/results-$scale.md}

# ---------------------------------------------------------------- the generator and the C peer
# Builds target $1 of bench/CMakeLists.txt from its sources $2... into
# bench/data/build when it is missing or older than one of them.
build_target() {
  local bin=$here/data/build/$1 src stale=0
  for src in "${@:2}"; do [[ $here/$src -nt $bin ]] && stale=1; done
  if [[ ! -x $bin ]] || ((stale)); then
    echo "== building $1"
    cmake -S "$here" -B "$here/data/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$here/data/build" --target "$1" >/dev/null
  fi
}
gen=${RELJOIN_GEN:-}
if [[ -z $gen ]]; then
  build_target reljoin_gen gen.cpp gen_support.h gen_order.cpp gen_order.h
  gen=$here/data/build/reljoin_gen
fi
[[ -x $gen ]] || die "no generator at $gen"
duckdb_join=${DUCKDB_JOIN:-}
if has_tool duckdb-c || has_tool duckdb-c-1; then
  if [[ -z $duckdb_join ]]; then
    build_target duckdb_join duckdb_join.cpp
    duckdb_join=$here/data/build/duckdb_join
  fi
  [[ -x $duckdb_join ]] || die "no DuckDB C peer at $duckdb_join"
fi

# ---------------------------------------------------------------- helpers
q() { printf '%q' "$1"; }

# Command line of a tool on workload $1, writing $2.
command_of() {
  local tool=$1 w=$2 out=$3 names csvs=() n c
  # The peers' CSV files, one a name of the join line (printf -v: no subshell a name).
  if [[ " reljoin reljoin-1 base base-1 floor " != *" $tool "* ]]; then
    names=$(tail -n 1 "$data/$w.txt" | sed -E 's/^join\((.*)\)$/\1/; s/ //g')
    IFS=, read -ra names <<<"$names"
    for n in "${names[@]}"; do
      printf -v c '%q' "$data/${w}_$n.csv"
      csvs+=("$c")
    done
  fi
  case $tool in
    reljoin) echo "$(q "$reljoin") $(q "$data/$w.txt") $(q "$out")" ;;
    reljoin-1) echo "RELJOIN_THREADS=1 $(q "$reljoin") $(q "$data/$w.txt") $(q "$out")" ;;
    reljoin-4) echo "RELJOIN_THREADS=4 $(q "$reljoin") $(q "$data/$w.txt") $(q "$out")" ;;
    base) echo "$(q "$base") $(q "$data/$w.txt") $(q "$out")" ;;
    base-1) echo "RELJOIN_THREADS=1 $(q "$base") $(q "$data/$w.txt") $(q "$out")" ;;
    floor) echo "cat $(q "$data/$w.txt") $(q "$data/$w.result") > $(q "$out")" ;;
    duckdb) echo "node $(q "$here/duckdb_join.mjs") $(q "$out") ${csvs[*]}" ;;
    duckdb-c) echo "$(q "$duckdb_join") $(q "$out") ${csvs[*]}" ;;
    duckdb-c-1) echo "$(q "$duckdb_join") --threads 1 $(q "$out") ${csvs[*]}" ;;
    polars) echo "node $(q "$here/polars_join.mjs") $(q "$out") ${csvs[*]}" ;;
    sqlite) echo "bash $(q "$here/sqlite_join.sh") $(q "$out") ${csvs[*]}" ;;
    miller) echo "bash $(q "$here/mlr_join.sh") $(q "$out") ${csvs[*]}" ;;
  esac
}

# Whether tool $1 runs on workload $2: many's join list of thousands of names
# is no SQL that a peer would be given.
peer_runs() {
  case $1 in reljoin | reljoin-1 | base | base-1 | floor) return 0 ;; esac
  [[ $2 != many ]]
}

# The rows of workload $1's result, sorted, in a file (made at the first
# peer's check of the workload, removed after it): the set of rows a peer must
# give, in any order.
sorted_result() {
  local f=$outs/$1.sorted
  if [[ ! -s $f ]]; then tail -n +3 "$data/$1.result" | LC_ALL=C sort -S 20% >"$f"; fi
  echo "$f"
}

# The rows of a peer's CSV $2, its columns put in the order of workload $1's
# result (found by name in its header row) and its quotes undone, sorted.
peer_rows() {
  local cols
  cols=$(sed -n '2{s/^result(//; s/)$//; s/, /,/g; p; q}' "$data/$1.result")
  awk -F, -v want="$cols" '
    function unquote(v) {
      if (v ~ /^".*"$/) { v = substr(v, 2, length(v) - 2); gsub(/""/, "\"", v) }
      return v
    }
    NR == 1 {
      sub(/\r$/, "")
      for (i = 1; i <= NF; i++) at[unquote($i)] = i
      n = split(want, name, ",")
      for (k = 1; k <= n; k++) if (!(name[k] in at)) { print "no column " name[k] > "/dev/stderr"; exit 1 }
      next
    }
    {
      sub(/\r$/, "")
      line = unquote($(at[name[1]]))
      for (k = 2; k <= n; k++) line = line "," unquote($(at[name[k]]))
      print line
    }' "$2" | LC_ALL=C sort -S 20%
}

mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "n/a" }'; }
secs() { awk -v a="$1" 'BEGIN { printf (a < 10 ? "%.3f" : "%.2f"), a }'; }
mb() { awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.1f", b / 1e6 }'; }

# Interleaved rounds for workload $1 over the tools that passed (hf_args
# holds -n NAME COMMAND triples): fills median[] and writes every time to
# $outs/$1.rounds.
interleave() {
  local w=$1 round i name cmd t start
  declare -A all=()
  for ((round = 0; round < runs + 1; round++)); do
    for ((i = 0; i < ${#hf_args[@]}; i += 3)); do
      name=${hf_args[i + 1]} cmd=${hf_args[i + 2]}
      rm -f "$outs/$w.$name.out"
      sync
      start=$EPOCHREALTIME
      bash -c "$cmd" >/dev/null 2>&1
      t=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }')
      rm -f "$outs/$w.$name.out"
      ((round == 0)) && continue  # the first round warms up
      all[$name]+="$t "
      echo "   round $round $name $t"
    done
  done
  : >"$outs/$w.rounds"
  for name in "${!all[@]}"; do
    echo "$name ${all[$name]}" >>"$outs/$w.rounds"
    median[$name]=$(tr ' ' '\n' <<<"${all[$name]}" | sed '/^$/d' | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
  done
}

# ---------------------------------------------------------------- results file
{
  echo "Measured $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores, $(lscpu | sed -n 's/^Model name: *//p' | head -n 1)," \
    "$(free -h | awk '/^Mem:/ { print $2 }') memory; scale $scale," \
    "$(if ((interleaved)); then echo "$runs interleaved rounds after one warm-up round"; else echo "hyperfine --warmup 1 --runs $runs"; fi)."
  echo
  echo "| workload | rows out | in MB | out MB | tool | median s | peak RSS MiB | reljoin ÷ tool | reljoin-1 ÷ tool |"
  echo "| --- | ---: | ---: | ---: | --- | ---: | ---: | ---: | ---: |"
} >"$out_md"

# ---------------------------------------------------------------- per workload
for w in "${workloads[@]}"; do
  echo
  echo "== $w (scale $scale)"
  if [[ ! -s $data/$w.rows ]]; then
    echo "   generating data into $data"
    "$gen" "$w" "$scale" "$data" | sed 's/^/   /'
  fi
  rows=$(<"$data/$w.rows")
  in_mb=$(mb "$data/$w.txt") out_mb=$(mb "$data/$w.expected")
  echo "   $rows result rows, $in_mb MB in, $out_mb MB out"

  declare -A rss=() status=() median=()
  hf_args=()
  rm -f "$outs/$w.sorted"
  for t in "${tools[@]}"; do
    out=$outs/$w.$t.out
    if ! peer_runs "$t" "$w"; then
      status[$t]="not run (no peer is given a join of thousands of relations)"
      rss[$t]=0
      echo "   check $t: ${status[$t]}"
      continue
    fi
    cmd=$(command_of "$t" "$w" "$out")
    rm -f "$out"
    rc=0
    /usr/bin/time -v -o "$outs/$w.$t.time" timeout -k 5 "$limit" bash -c "$cmd" >"$outs/$w.$t.log" 2>&1 || rc=$?
    if ((rc == 124)); then
      status[$t]="TIMEOUT (stopped after $limit s)"
    elif ((rc != 0)); then
      status[$t]="FAIL (exit status, see $outs/$w.$t.log)"
    elif [[ $t == reljoin || $t == reljoin-1 || $t == reljoin-4 || $t == base || $t == base-1 || $t == floor ]]; then
      if cmp -s "$out" "$data/$w.expected"; then
        status[$t]=ok
      else
        status[$t]="FAIL (output differs from $w.expected)"
      fi
    else
      got=$(($(wc -l <"$out") - 1))
      if ((got != rows)); then
        status[$t]="FAIL ($got rows, expected $rows)"
      elif peer_rows "$w" "$out" | cmp -s - "$(sorted_result "$w")"; then
        status[$t]=ok
      else
        status[$t]="FAIL (rows differ from those of $w.result)"
      fi
    fi
    rss[$t]=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$outs/$w.$t.time")
    rss[$t]=${rss[$t]:-0}
    echo "   check $t: ${status[$t]}, peak RSS $(mib "${rss[$t]}") MiB"
    if [[ ${status[$t]} == ok ]]; then hf_args+=(-n "$t" "$cmd"); fi
    rm -f "$out"
  done

  if ((${#hf_args[@]})) && ((interleaved)); then
    interleave "$w"
  elif ((${#hf_args[@]})); then
    hyperfine --shell=bash --style basic --warmup 1 --runs "$runs" \
      --export-json "$outs/$w.json" "${hf_args[@]}" | sed -u 's/^/   /'
    while IFS=$'\t' read -r name med; do median[$name]=$med; done \
      < <(jq -r '.results[] | [.command, .median] | @tsv' "$outs/$w.json")
  fi
  rm -f "$outs"/"$w".*.out "$outs/$w.sorted"

  printf '   %-10s %10s %12s %16s %18s\n' tool "median s" "peak MiB" "reljoin ÷ tool" "reljoin-1 ÷ tool"
  for t in "${tools[@]}"; do
    if [[ ${status[$t]} != ok ]]; then
      printf '   %-10s %s\n' "$t" "${status[$t]}"
      echo "| $w | $rows | $in_mb | $out_mb | $t | ${status[$t]} | $(mib "${rss[$t]}") | | |" >>"$out_md"
      continue
    fi
    ratio=n/a ratio1=n/a
    if [[ -n ${median[reljoin]:-} ]]; then ratio=$(div "${median[reljoin]}" "${median[$t]}"); fi
    if [[ -n ${median[reljoin-1]:-} ]]; then ratio1=$(div "${median[reljoin-1]}" "${median[$t]}"); fi
    printf '   %-10s %10s %12s %16s %18s\n' "$t" "$(secs "${median[$t]}")" "$(mib "${rss[$t]}")" "$ratio" "$ratio1"
    echo "| $w | $rows | $in_mb | $out_mb | $t | $(secs "${median[$t]}") | $(mib "${rss[$t]}") | $ratio | $ratio1 |" >>"$out_md"
  done
  unset rss status median
done

echo
echo "results table: $out_md"
# The chart of reljoin ÷ each peer, beside the table.
if command -v gnuplot >/dev/null; then "$here/chart.sh" "$out_md"; fi
