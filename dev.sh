#!/usr/bin/env bash
# Set-up, build, run and test sorrel on Debian 12.
#   ./dev.sh run    install what is missing, build, and run the smoke check
#   ./dev.sh test   install what is missing, build (plain and sanitized) and run every test
#   ./dev.sh bench  build and run the benchmark
#   ./dev.sh layers list every include that reaches a folder above its own (prints nothing)
set -euo pipefail
cd "$(dirname "$0")"

JOBS=$(nproc 2>/dev/null || echo 2)
PACKAGES=(cmake g++ make pkg-config libsqlite3-dev nlohmann-json3-dev libutf8proc-dev
          libgtest-dev libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev clang
          libclang-rt-dev)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  # Node.js and npm drive the MCP SDK client test; any installed Node 18+ will do.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then missing+=(nodejs npm); fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

build() {  # build DIR [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$JOBS"
}

run_tests() {  # run_tests DIR
  (cd "$1" && ctest --output-on-failure)
}

sdk_test() {
  (cd tests/sdk && npm ci --no-audit --no-fund --silent && SORREL_BINARY="$PWD/../../build/sorrel" node --test)
}

# The workspace browser in Debian's chromium, headless, against a real serve;
# screenshots land in build/browser-artifacts/.
browser_test() {
  if ! command -v chromium >/dev/null; then
    echo "installing: chromium"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium >/dev/null
  fi
  (cd tests/browser && npm ci --no-audit --no-fund --silent &&
    SORREL_BINARY="$PWD/../../build/sorrel" SORREL_BROWSER_ARTIFACTS="$PWD/../../build/browser-artifacts" \
      CHROMIUM="$(command -v chromium)" node --test)
}

# The layers, lowest first; folders on one line are one layer and may not
# include each other.
LAYERS="testing
format
store
toolkit
records artifacts capabilities actions
server
cmd
tests fuzz bench"

layers() {  # prints "file:line: include" for every include that does not point down
  git ls-files '*.h' '*.cpp' | xargs grep -Hn '^#include "' |
    awk -F: -v layers="$LAYERS" '
      BEGIN { n = split(layers, rows, "\n"); for (i = 1; i <= n; i++) { m = split(rows[i], f, " "); for (j = 1; j <= m; j++) rank[f[j]] = i } }
      { split($1, p, "/"); from = p[1]; target = $0; sub(/^[^"]*"/, "", target); sub(/".*/, "", target); split(target, q, "/"); to = q[1]
        if (!(from in rank) || !(to in rank) || (to != from && rank[to] >= rank[from])) print $1 ":" $2 ": " target }'
}

case "${1:-}" in
  run)
    install_missing
    build build
    ./build/sorrel smoke
    ;;
  test)
    install_missing
    build build
    run_tests build
    build build-asan -DSORREL_SANITIZE=ON
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan
    sdk_test
    browser_test
    fuzz/run.sh 20
    ;;
  bench)
    install_missing
    build build
    (cd bench && ./run.sh)
    ;;
  layers)
    layers
    ;;
  *)
    echo "usage: ./dev.sh run|test|bench|layers" >&2
    exit 2
    ;;
esac
