#!/usr/bin/env bash
# Set-up, build, run and test sorrel on Debian 12 (as root, or as a user with sudo).
#   ./dev.sh run      install what is missing, build sorrel, initialise the default
#                     workspace, check the build on a scratch root, and print how to
#                     connect an agent host
#   ./dev.sh test     install what is missing, build (plain and sanitized) and run
#                     every test, fuzz briefly, and check the Debian package
#   ./dev.sh package  build the Debian package build/sorrel_VERSION_ARCH.deb
#   ./dev.sh bench    build and run the benchmark
#   ./dev.sh layers   list every include that reaches a folder above its own (prints nothing)
set -euo pipefail
CALLER_DIR=$PWD
cd "$(dirname "$0")"

JOBS=$(nproc 2>/dev/null || echo 2)
# What building sorrel needs.
BUILD_PACKAGES=(cmake g++ make pkg-config libsqlite3-dev libpq-dev nlohmann-json3-dev libutf8proc-dev
                libgtest-dev libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev)
# What the Debian package adds: dpkg-shlibdeps (in dpkg-dev) names the libraries
# the executable needs, and CPack finds executables with file.
PACKAGE_PACKAGES=(dpkg-dev file)
# What the tests add: clang and its sanitizer runtimes for the fuzz targets, and
# the PostgreSQL server the shared-workspace tests run against
# (tests/pg/pg_server.sh starts a private one; the system's own is not used).
TEST_PACKAGES=(clang libclang-rt-dev postgresql)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    echo "dev.sh: installing packages needs root: run as root, or install sudo" >&2
    exit 1
  fi
}

install_missing() {  # install_missing PACKAGE... [node]
  local missing=()
  for p in "$@"; do
    if [ "$p" = node ]; then
      # Node.js and npm drive the MCP SDK client test; any installed Node 18+ will do.
      if ! command -v node >/dev/null || ! command -v npm >/dev/null; then missing+=(nodejs npm); fi
    elif ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# Builds are optimised and keep line tables (-g1): file and line in stack
# traces and sanitizer reports, at a quarter less compile time than full
# debug information. Configure a build of your own for a debugger.
configure() {  # configure DIR [cmake options...]
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" "$@" >/dev/null
}

compile() {  # compile DIR [TARGET...]; no target builds everything
  local dir=$1
  shift
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  cmake --build "$dir" -j"$JOBS" "${targets[@]}"
}

# End-to-end cases run one at a time (they are marked RUN_SERIAL); the unit
# and simulation cases run beside each other on every core.
run_tests() {  # run_tests DIR
  (cd "$1" && ctest --output-on-failure -j"$JOBS")
}

sdk_test() {
  (cd tests/sdk && npm ci --no-audit --no-fund --silent && SORREL_BINARY="$PWD/../../build/sorrel" node --test)
}

json_text() {  # a JSON string holding $1
  local s=${1//\\/\\\\}
  s=${s//\"/\\\"}
  printf '"%s"' "$s"
}

# Builds the Debian package from the plain build and prints its path (the
# only line on standard output; the steps and the compiler's progress go to
# standard error). An existing build/ is reused as it is configured, so only
# what changed since its last build is compiled; a build/ configured with the
# sanitizers or the fuzz targets is configured back without them first.
package() {
  local changed=()
  if [ ! -f build/CMakeCache.txt ]; then
    echo "package: configuring build/" >&2
    configure build
  else
    grep -q '^SORREL_SANITIZE:BOOL=ON' build/CMakeCache.txt && changed+=(-DSORREL_SANITIZE=OFF)
    grep -q '^SORREL_FUZZ:BOOL=ON' build/CMakeCache.txt && changed+=(-DSORREL_FUZZ=OFF)
    if [ ${#changed[@]} -gt 0 ]; then
      echo "package: configuring build/ with ${changed[*]}" >&2
      cmake -S . -B build "${changed[@]}" >/dev/null
    fi
  fi
  echo "package: 1/2 building build/sorrel (only what changed since the last build)" >&2
  compile build sorrel >&2
  echo "package: 2/2 writing the package with cpack (strips the executable, finds its Depends)" >&2
  rm -f build/sorrel_*.deb
  (cd build && cpack -G DEB >/dev/null)
  ls build/sorrel_*.deb
}

# Unpacks the package into a scratch directory and runs the smoke check with
# the executable from there, on a scratch root.
package_check() {  # package_check DEB
  local deb=$1 scratch depends missing problem=""
  scratch=$(mktemp -d)
  dpkg-deb -x "$deb" "$scratch/unpacked"
  depends=$(dpkg-deb -f "$deb" Depends)
  if [[ "$depends" != *libsqlite3-0* ]]; then
    problem="Depends does not name the SQLite library: $depends"
  elif [[ "$depends" != *libpq5* ]]; then
    problem="Depends does not name the PostgreSQL client library: $depends"
  elif [ ! -f "$scratch/unpacked/usr/share/doc/sorrel/README.md" ]; then
    problem="no README under usr/share/doc/sorrel"
  elif missing=$(readme_files_missing "$scratch/unpacked/usr/share/doc/sorrel") && [ -n "$missing" ]; then
    problem="the README shows files the package lacks: $missing"
  elif ! "$scratch/unpacked/usr/bin/sorrel" smoke -root "$scratch/root" >"$scratch/smoke.json" ||
       ! grep -q '^  "status": "ok"$' "$scratch/smoke.json"; then
    problem="the smoke check of the unpacked executable failed"
  fi
  rm -rf "$scratch"
  if [ -n "$problem" ]; then
    echo "package: $deb: $problem" >&2
    return 1
  fi
  echo "package: $deb (Depends: $depends): the unpacked executable passed the smoke check"
}

# The files that the README in DIR refers to by a relative path (its pictures
# and links into the tree) and DIR lacks, separated by blanks.
readme_files_missing() {  # readme_files_missing DIR
  local dir=$1 path missing=()
  while read -r path; do
    [ -e "$dir/$path" ] || missing+=("$path")
  done < <(grep -o '](\([^)#:]*\))' "$dir/README.md" | sed 's/^](//; s/)$//' | sort -u)
  echo "${missing[*]}"
}

shell_words() {  # the words, quoted for a shell where they need it, joined by blanks
  local quoted=()
  for word in "$@"; do quoted+=("$(printf '%q' "$word")"); done
  echo "${quoted[*]}"
}

# Prints how to start this build of sorrel from an agent host, for the state
# root and workspace that `sorrel init` just wrote into its files. Every form
# turns on --typed-tools, as the goose entry does: the model then sees each
# tool's arguments and the reason a call failed.
connect_help() {  # connect_help EXECUTABLE GOOSE_FILE
  local sorrel=$1 goose=$2 root workspace
  root=${goose%/*}
  root=$(sed -n 's/^SORREL_ROOT=//p' "$root/sorrel-local.env")
  workspace=$(sed -n 's/^SORREL_WORKSPACE=//p' "$root/sorrel-local.env")
  cat <<EOF

sorrel is built and its workspace is ready.
  executable  $sorrel
  state root  $root
  workspace   $workspace

Connect it to your agent host in the form the host takes.

goose: copy the sorrel-local entry of $goose
under "extensions:" in ~/.config/goose/config.yaml:

$(cat "$goose")

Hosts configured with an "mcpServers" JSON object:

{
  "mcpServers": {
    "sorrel-local": {
      "command": $(json_text "$sorrel"),
      "args": ["mcp", "--root", $(json_text "$root"), "--workspace", $(json_text "$workspace"), "--typed-tools"]
    }
  }
}

Hosts that add a server by command (the words after -- start the server):

  <host> mcp add sorrel-local -- $(shell_words "$sorrel" mcp --root "$root" --workspace "$workspace" --typed-tools)

EOF
}

# Prints how to open the workspace browser on the workspace `sorrel init`
# just prepared.
browse_help() {  # browse_help EXECUTABLE ROOT WORKSPACE
  local sorrel=$1 root=$2 workspace=$3
  cat <<EOF
Browse the workspace: start the gateway, then open the page in a browser on
this machine (Ctrl-C stops the gateway):

  $(shell_words "$sorrel" serve --root "$root" --workspace "$workspace")
  http://127.0.0.1:38789/ui/

EOF
}

run_main() {
  install_missing "${BUILD_PACKAGES[@]}"
  configure build
  compile build sorrel
  local sorrel=$PWD/build/sorrel scratch out goose
  # The smoke check writes a record, so it never runs on the user's workspace.
  scratch=$(mktemp -d)
  if ! out=$("$sorrel" smoke -root "$scratch/root") || ! grep -q '^  "status": "ok"$' <<<"$out"; then
    rm -rf "$scratch"
    echo "dev.sh: the smoke check failed" >&2
    exit 1
  fi
  rm -rf "$scratch"
  echo "smoke check passed (on a scratch root)"
  # init seeds only an empty workspace, so running it again changes nothing
  # but the two configuration files. A relative SORREL_ROOT is taken from the
  # caller's directory and made absolute, so the host finds the same root.
  if [ -n "${SORREL_ROOT:-}" ] && [ "${SORREL_ROOT#/}" = "$SORREL_ROOT" ]; then
    export SORREL_ROOT="$CALLER_DIR/$SORREL_ROOT"
  fi
  out=$("$sorrel" init)
  echo "$out"
  goose=$(sed -n 's/^goose config: //p' <<<"$out")
  connect_help "$sorrel" "$goose"
  browse_help "$sorrel" "$(sed -n 's/^SORREL_ROOT=//p' "${goose%/*}/sorrel-local.env")" \
    "$(sed -n 's/^SORREL_WORKSPACE=//p' "${goose%/*}/sorrel-local.env")"
}

# Sets CPU to the CPU seconds (user and system) used so far by finished child
# processes. `times` must run in this shell, not in a subshell.
CPU=0
children_cpu() {
  local file
  file=$(mktemp)
  times >"$file"
  CPU=$(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } printf "%d", t }' "$file")
  rm -f "$file"
}

# Runs one step of the test command and notes how long it took, on the clock
# and in CPU time (which tells more on a busy machine).
TIMES=()
step() {  # step NAME COMMAND...
  local name=$1 start=$SECONDS cpu
  shift
  children_cpu
  cpu=$CPU
  echo "== $name"
  "$@"
  children_cpu
  TIMES+=("$name $((SECONDS - start))s (cpu $((CPU - cpu))s)")
}

plain_build() {
  configure build
  compile build
}

package_step() {
  local deb
  deb=$(package)
  package_check "$deb"
}

# The sanitized build needs only what its tests run.
sanitizer_build() {
  configure build-asan -DSORREL_SANITIZE=ON
  compile build-asan sorrel sorrel_unit_tests sorrel_e2e_tests sorrel_sim_tests
}

# Starts a private PostgreSQL server for the tests (see tests/pg/pg_server.sh)
# and exports the variables that lead the tests to it; it is stopped when this
# script exits, whether the tests passed or not.
start_test_database() {
  local vars
  vars=$(tests/pg/pg_server.sh start)
  eval "$vars"
  trap 'tests/pg/pg_server.sh stop "$SORREL_TEST_PG_DIR"' EXIT
  # An interrupted run exits through the EXIT trap too.
  trap 'exit 130' INT TERM
  echo "test database server in $SORREL_TEST_PG_DIR"
}

test_all() {
  install_missing "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" "${TEST_PACKAGES[@]}" node
  step "test database" start_test_database
  step "plain build" plain_build
  step "plain tests" run_tests build
  step "package" package_step
  step "sanitizer build" sanitizer_build
  step "sanitizer tests" run_tests build-asan
  step "sdk client test" sdk_test
  step "browser test" browser_test
  step "fuzz" fuzz/run.sh 20
  local IFS=,
  echo "timings: ${TIMES[*]}" | sed 's/,/, /g'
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
# include each other. Unit tests and their fixtures (*_test.cpp, *_fixture.h)
# sit beside the code they test but are linked into the test executable above
# every layer, so they may drive a family through the server's registry.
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
      { split($1, p, "/"); from = p[1]; if ($1 ~ /(_test\.cpp|_fixture\.h)$/) from = "tests"; target = $0; sub(/^[^"]*"/, "", target); sub(/".*/, "", target); split(target, q, "/"); to = q[1]
        if (!(from in rank) || !(to in rank) || (to != from && rank[to] >= rank[from])) print $1 ":" $2 ": " target }'
}

# Sourced (by the browser test, which checks what run prints), only the
# functions are defined.
if [ "${BASH_SOURCE[0]}" != "$0" ]; then
  return 0
fi

case "${1:-}" in
  run)
    run_main
    ;;
  test)
    test_all
    ;;
  package)
    install_missing "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
    package
    ;;
  bench)
    # python3 builds the native part of the benchmark's SQLite module on npm ci.
    install_missing "${BUILD_PACKAGES[@]}" node python3
    configure build
    compile build sorrel sorrel_pg_team_bench
    shift
    (cd bench && ./run.sh "$@")
    # The PostgreSQL engine next to SQLite, on a private server that syncs
    # its commits as a server people run does.
    install_missing postgresql
    SORREL_TEST_PG_DURABLE=1 tests/pg/pg_server.sh run build/tests/sorrel_pg_team_bench
    ;;
  layers)
    layers
    ;;
  *)
    echo "usage: ./dev.sh run|test|package|bench|layers" >&2
    exit 2
    ;;
esac
