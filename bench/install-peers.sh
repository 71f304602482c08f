#!/usr/bin/env bash
# Installs what bench/run.sh needs: hyperfine, SQLite's shell, Miller and GNU
# time and jq from Debian's packages, and DuckDB's Node client into bench/node_modules.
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
hyperfine --version
sqlite3 --version
mlr --version
