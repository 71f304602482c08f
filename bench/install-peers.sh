#!/usr/bin/env bash
# Installs what bench/run.sh needs: hyperfine, SQLite's shell, Miller, GNU
# time, jq and gnuplot (for bench/chart.sh) from Debian's packages, DuckDB's and
# Polars' Node clients into bench/node_modules (versions pinned exactly in
# package.json and package-lock.json: Polars 0.25.2 with its linux-x64-gnu
# build, as later releases lack builds for some platforms), and the DuckDB peer
# through its C API (bench/data/build/duckdb_join).
# Run as root (or with sudo available).  Safe to run again.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

sudo=""
if ((EUID != 0)); then sudo="sudo"; fi

need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v sqlite3 >/dev/null || need+=(sqlite3)
command -v mlr >/dev/null || need+=(miller)
command -v jq >/dev/null || need+=(jq)
command -v gnuplot >/dev/null || need+=(gnuplot-nox)
[[ -x /usr/bin/time ]] || need+=(time)
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v node >/dev/null || need+=(nodejs)
command -v npm >/dev/null || need+=(npm)
if ((${#need[@]})); then
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${need[@]}"
fi

cd "$here"
if [[ -f package-lock.json ]]; then
  npm ci --no-audit --no-fund
else
  npm install --no-audit --no-fund
fi
node -e "import('@duckdb/node-api').then(() => console.log('DuckDB node client: ok'))"
node -e "import('nodejs-polars').then(() => console.log('Polars node client: ok'))"
# The same package brings DuckDB's shared library, which the C peer
# (duckdb_join.cpp, built by run.sh through bench/CMakeLists.txt) links to.
compgen -G 'node_modules/@duckdb/node-bindings-*/libduckdb.so' >/dev/null ||
  { echo "install-peers.sh: no libduckdb.so in node_modules/@duckdb/node-bindings-*" >&2; exit 1; }
cmake -S "$here" -B "$here/data/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$here/data/build" --target duckdb_join >/dev/null
"$here/data/build/duckdb_join" --version
hyperfine --version
sqlite3 --version
mlr --version
gnuplot --version
