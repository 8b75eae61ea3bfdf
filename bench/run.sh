#!/usr/bin/env bash
# Runs the benchmark: installs the peer server and better-sqlite3 pinned by
# package-lock.json, builds the floor programs and prints the tables, then
# the relevance of search and the latency of ranked search (relevance.mjs).
# Expects build/sorrel (./dev.sh bench builds it first). Options go to
# bench.mjs, e.g.
#   ./run.sh --quick                  10,000 and 100,000 records, short budgets
#   ./run.sh --sizes 10000,100000     leave out the million
#   ./run.sh --share-sizes none       leave out the two-process measurement
#   SORREL_BINARY=/path/to/sorrel ./run.sh
# With the first word `relevance`, only the relevance benchmark runs, and the
# options go to relevance.mjs:
#   ./run.sh relevance                relevance, and latency at 10,000 and 100,000
#   ./run.sh relevance --sizes none   relevance only
set -euo pipefail
cd "$(dirname "$0")"

binary=${SORREL_BINARY:-../build/sorrel}
if [ ! -x "$binary" ]; then
  echo "bench: no sorrel binary at $binary; build it first (./dev.sh bench)" >&2
  exit 1
fi

# npm ci wipes and reinstalls node_modules; skip it when the installed tree
# came from this very lock file.
if ! cmp -s package-lock.json node_modules/.bench-installed-lock 2>/dev/null; then
  npm ci --no-audit --no-fund --silent
  cp package-lock.json node_modules/.bench-installed-lock
fi

if [ "${1:-}" = relevance ]; then
  shift
  exec node relevance.mjs --sorrel "$binary" "$@"
fi

mkdir -p .build
c++ -O2 -std=c++20 -Wall -Wextra -o .build/pipe_echo pipe_echo.cpp
c++ -O2 -std=c++20 -Wall -Wextra -o .build/sqlite_commit sqlite_commit.cpp -lsqlite3
c++ -O2 -std=c++20 -Wall -Wextra -o .build/lean_load lean_load.cpp -lsqlite3
node bench.mjs --sorrel "$binary" "$@"
exec node relevance.mjs --sorrel "$binary"
