#!/usr/bin/env bash
# Kills `sorrel mcp` with SIGKILL many more times than the test command does,
# at random moments during a stream of writes, and checks after every kill
# that each acknowledged write is stored and the database is sound.
#   tests/soak/crash_soak.sh [kills, default 1000] [build dir, default build]
# Repeat a run with SORREL_CRASH_SEED=<the seed it printed>.
set -euo pipefail
cd "$(dirname "$0")/../.."

KILLS=${1:-1000}
BUILD=${2:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"${JOBS:-2}" --target sorrel sorrel_e2e_tests >/dev/null
SORREL_CRASH_KILLS=$KILLS "$BUILD/tests/sorrel_e2e_tests" \
  --gtest_filter='CrashSafety.*' --gtest_brief=1
