#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a bounded time on a
# copy of its seed corpus (the corpus in the repository is never changed).
#   fuzz/run.sh [seconds per target, default 30] [target...]
# Exits non-zero when a target finds a crash, a sanitizer report or a hang;
# the input that caused it is kept under build-fuzz/findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${1:-30}
shift || true
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(json_text json_rpc http_gateway state_json)
BUILD=${SORREL_FUZZ_BUILD:-build-fuzz}
JOBS=${JOBS:-2}

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORREL_FUZZ=ON \
  >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target "${TARGETS[@]/#/fuzz_}" >/dev/null

WORK=$(mktemp -d "${TMPDIR:-/tmp}/sorrel-fuzz-run-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

failed=0
for target in "${TARGETS[@]}"; do
  corpus="$WORK/$target"
  findings="$BUILD/findings/$target"
  mkdir -p "$corpus" "$findings"
  cp fuzz/corpus/"$target"/* "$corpus"/
  log="$WORK/$target.log"
  status=0
  dict=()
  [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
    "$BUILD/fuzz/fuzz_$target" -max_total_time="$SECONDS_EACH" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/" "${dict[@]}" "$corpus" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "$target: ${runs:-?} executions in ${SECONDS_EACH}s, exit status $status"
  if [ "$status" -ne 0 ]; then
    failed=1
    tail -n 60 "$log"
    echo "$target: finding kept in $findings/" >&2
  fi
done
exit "$failed"
