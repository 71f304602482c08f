#!/usr/bin/env bash
# bench/mlr_join.sh OUT.csv A.csv B.csv [C.csv ...]
#
# Natural join of the CSV files with Miller (mlr --csv join), written to
# OUT.csv with a header row.  Miller keeps the file given with -f in memory
# and streams the other input; we give it the smaller relation (the first
# two by size, then each further relation against the streamed result).
# Pairs without a shared column are joined on a constant helper column,
# which is cut away afterwards (the full product).
set -euo pipefail
if (($# < 3)); then
  echo "usage: $0 OUT.csv A.csv B.csv [C.csv ...]" >&2
  exit 2
fi
out=$1
shift

cols_of() { head -n 1 "$1" | tr -d '\r'; }
shared_of() { # shared_of "a,b,c" "c,d" -> "c"
  local -A left=()
  local c res=""
  IFS=, read -ra l <<<"$1"
  IFS=, read -ra r <<<"$2"
  for c in "${l[@]}"; do left[$c]=1; done
  for c in "${r[@]}"; do [[ -n ${left[$c]:-} ]] && res+="${res:+,}$c"; done
  printf '%s' "$res"
}
union_of() { # columns of "$1" then those of "$2" not present yet
  local -A seen=()
  local c res=""
  IFS=, read -ra l <<<"$1"
  IFS=, read -ra r <<<"$2"
  for c in "${l[@]}" "${r[@]}"; do
    [[ -n ${seen[$c]:-} ]] && continue
    seen[$c]=1
    res+="${res:+,}$c"
  done
  printf '%s' "$res"
}

# First pair: keep the smaller file in memory.
a=$1 b=$2
shift 2
if (($(stat -c %s "$a") > $(stat -c %s "$b"))); then
  mem=$b stream=$a
else
  mem=$a stream=$b
fi
acc_cols=$(union_of "$(cols_of "$a")" "$(cols_of "$b")")
steps=()
add_step() { # add_step SHARED MEMFILE
  if [[ -n $1 ]]; then
    steps+=("join -j $1 -f $(printf %q "$2")")
  else
    steps+=("put '\$__all=1' then join -j __all -f <(mlr --csv put '\$__all=1' $(printf %q "$2")) then cut -x -f __all")
  fi
}
add_step "$(shared_of "$(cols_of "$a")" "$(cols_of "$b")")" "$mem"
for c in "$@"; do
  add_step "$(shared_of "$acc_cols" "$(cols_of "$c")")" "$c"
  acc_cols=$(union_of "$acc_cols" "$(cols_of "$c")")
done

pipeline="mlr --csv ${steps[0]} $(printf %q "$stream")"
for step in "${steps[@]:1}"; do
  pipeline+=" | mlr --csv $step"
done
eval "$pipeline" >"$out"
