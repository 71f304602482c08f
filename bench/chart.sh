#!/usr/bin/env bash
# bench/chart.sh: a chart of reljoin's time divided by each peer's, per workload,
# from a results file of bench/run.sh.
#
# usage: bench/chart.sh RESULTS.md [CHART.svg]
#   RESULTS.md  the markdown table that bench/run.sh writes (bench/data/results-<scale>.md)
#   CHART.svg   where the chart goes (default: RESULTS with .svg for .md)
#
# One group of bars a workload, one bar a peer (every tool but reljoin and
# reljoin-1), on a logarithmic scale with a line at 1: below it reljoin is
# faster. A peer that failed a workload, or was not run, leaves a gap. Needs
# gnuplot (bench/install-peers.sh installs Debian's gnuplot-nox).
set -euo pipefail

(($# >= 1 && $# <= 2)) || { sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 2; }
results=$1
chart=${2:-${results%.md}.svg}
[[ -r $results ]] || { echo "chart.sh: cannot read $results" >&2; exit 2; }
command -v gnuplot >/dev/null || { echo "chart.sh: gnuplot is missing: run bench/install-peers.sh" >&2; exit 2; }

data=$(mktemp)
trap 'rm -f "$data"' EXIT
# The table's rows: | workload | rows out | in MB | out MB | tool | median s | peak RSS MiB | reljoin ÷ tool | ...
# become one line a workload, one column a peer, "?" where a ratio is missing.
awk -F'|' '
  function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
  /^\|/ && $2 !~ /^ *(workload|-+:?) *$/ {
    w = trim($2); t = trim($6); r = trim($9)
    if (t == "reljoin" || t == "reljoin-1") next
    if (!(w in seenW)) { seenW[w] = 1; ws[++nw] = w }
    if (!(t in seenT)) { seenT[t] = 1; ts[++nt] = t }
    ratio[w, t] = (r ~ /^[0-9.]+$/) ? r : "?"
  }
  END {
    if (nw == 0) { print "chart.sh: no rows of bench/run.sh in the results file" > "/dev/stderr"; exit 1 }
    printf "workload"; for (j = 1; j <= nt; j++) printf " %s", ts[j]; printf "\n"
    for (i = 1; i <= nw; i++) {
      printf "%s", ws[i]
      for (j = 1; j <= nt; j++) printf " %s", ((ws[i], ts[j]) in ratio) ? ratio[ws[i], ts[j]] : "?"
      printf "\n"
    }
  }' "$results" >"$data"
peers=$(($(head -n 1 "$data" | wc -w) - 1))
# A run whose peers all failed or were not run leaves no bar to draw.
if ! tail -n +2 "$data" | cut -d ' ' -f 2- | grep -q '[0-9]'; then
  echo "chart.sh: no peer's ratio in $results: no chart"
  exit 0
fi
# "Measured DATE on N cores, ...; scale S, ..." as "Measured DATE, scale S".
title=$(head -n 1 "$results" | sed -E 's/ on [0-9]+ cores.*; (scale [^,;]+).*/, \1/; s/"/\\"/g')

gnuplot <<EOF
set terminal svg size 960,480 dynamic font "sans,12" background "white"
set output "$chart"
set termoption noenhanced
set title "reljoin's median time ÷ each tool's, per workload (below 1: reljoin is faster)\n$title"
set datafile missing "?"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set logscale y
set yrange [0.01:*]
set ytics (0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500, 1000)
set ylabel "reljoin ÷ tool"
set grid ytics
set key outside right top
set arrow from graph 0, first 1 to graph 1, first 1 nohead lw 2 lc rgb "black"
plot for [i=2:$((peers + 1))] "$data" using i:xtic(1) title columnheader(i)
EOF
echo "chart: $chart"
