#!/usr/bin/env bash
# A throw-away PostgreSQL server for the tests: a fresh cluster in a temporary
# directory, reachable only through a Unix socket in that directory, with
# password authentication on the socket (so tests that use passwords meet the
# real check).
#
#   vars=$(tests/pg/pg_server.sh start) && eval "$vars"
#                                            start one; prints the variables below
#   tests/pg/pg_server.sh stop [DIR]         stop it and delete its directory
#                                            (DIR defaults to $SORREL_TEST_PG_DIR)
#   tests/pg/pg_server.sh restart [DIR]      restart it, cutting every connection
#   tests/pg/pg_server.sh run COMMAND...     start one, run the command with the
#                                            variables set, stop it whatever happens
#
# The variables:
#   SORREL_TEST_DATABASE_URL        the test role on its own database (password in it)
#   SORREL_TEST_ADMIN_DATABASE_URL  a superuser, for creating a database per test
#   SORREL_TEST_PG_DIR              the server's directory (for stop)
#
# PostgreSQL refuses to run as root: as root the server runs as the system
# user `postgres` (made by Debian's postgresql-common) or, without it, `nobody`.
# PG_BINDIR picks the server's programs; by default the newest under
# /usr/lib/postgresql.
set -euo pipefail

bindir() {
  if [ -n "${PG_BINDIR:-}" ]; then
    echo "$PG_BINDIR"
    return
  fi
  local found
  found=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [ -z "$found" ] || [ ! -x "$found/initdb" ]; then
    echo "pg_server.sh: no PostgreSQL server found under /usr/lib/postgresql (install postgresql)" >&2
    exit 1
  fi
  echo "$found"
}

# The user the server runs as, and how to run a command as that user.
server_user() {
  if [ "$(id -u)" -ne 0 ]; then
    id -un
  elif id postgres >/dev/null 2>&1; then
    echo postgres
  else
    echo nobody
  fi
}

as_server() {  # as_server USER COMMAND...
  local user=$1
  shift
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u "$user" -- "$@"
  else
    "$@"
  fi
}

# A password of letters and digits, so that it needs no quoting in a URL.
new_password() {
  head -c 18 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20
}

start() {
  local bin user dir admin_password password
  bin=$(bindir)
  user=$(server_user)
  # Short, because the socket's path must fit in 107 bytes.
  dir=$(mktemp -d /tmp/sorrel-pg.XXXXXX)
  chmod 0755 "$dir"
  [ "$(id -u)" -ne 0 ] || chown "$user" "$dir"
  admin_password=$(new_password)
  password=$(new_password)
  printf '%s\n' "$admin_password" >"$dir/admin-password"
  [ "$(id -u)" -ne 0 ] || chown "$user" "$dir/admin-password"
  chmod 0600 "$dir/admin-password"

  if ! as_server "$user" "$bin/initdb" -D "$dir/data" -U sorrel_admin --pwfile="$dir/admin-password" \
      --auth-local=scram-sha-256 --auth-host=reject -E UTF8 --locale=C --no-sync >"$dir/initdb.log" 2>&1; then
    cat "$dir/initdb.log" >&2
    rm -rf "$dir"
    exit 1
  fi
  rm -f "$dir/admin-password"
  # Only the socket in this directory; durability does not matter for tests
  # (SORREL_TEST_PG_DURABLE=1 keeps the server's defaults, for benchmarks).
  cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$dir'
port = 5432
max_connections = 100
CONF
  if [ "${SORREL_TEST_PG_DURABLE:-0}" != 1 ]; then
    printf 'fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n' >>"$dir/data/postgresql.conf"
  fi
  if ! as_server "$user" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 start >/dev/null; then
    cat "$dir/server.log" >&2
    rm -rf "$dir"
    exit 1
  fi
  local admin_url="postgresql://sorrel_admin:$admin_password@/postgres?host=$dir"
  if ! "$bin/psql" -X -q -v ON_ERROR_STOP=1 "$admin_url" >/dev/null <<SQL
CREATE ROLE sorrel_test LOGIN CREATEDB PASSWORD '$password';
CREATE DATABASE sorrel_test OWNER sorrel_test;
SQL
  then
    stop_dir "$dir"
    exit 1
  fi
  echo "export SORREL_TEST_PG_DIR='$dir'"
  echo "export SORREL_TEST_ADMIN_DATABASE_URL='$admin_url'"
  echo "export SORREL_TEST_DATABASE_URL='postgresql://sorrel_test:$password@/sorrel_test?host=$dir'"
}

stop_dir() {  # stop_dir DIR
  local dir=$1 bin user
  case "$dir" in
    /tmp/sorrel-pg.*) ;;
    *)
      echo "pg_server.sh: $dir is not a directory this script made" >&2
      exit 1
      ;;
  esac
  [ -d "$dir" ] || return 0
  bin=$(bindir)
  user=$(stat -c %U "$dir/data" 2>/dev/null || server_user)
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_server "$user" "$bin/pg_ctl" -D "$dir/data" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
}

restart_dir() {  # restart_dir DIR
  local dir=$1 bin user
  case "$dir" in
    /tmp/sorrel-pg.*) ;;
    *)
      echo "pg_server.sh: $dir is not a directory this script made" >&2
      exit 1
      ;;
  esac
  bin=$(bindir)
  user=$(stat -c %U "$dir/data")
  # Fast: every connection is cut at once, committed work is kept, as when an
  # operator restarts the server.
  as_server "$user" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -m fast -w -t 30 restart >/dev/null
}

case "${1:-}" in
  restart)
    restart_dir "${2:-${SORREL_TEST_PG_DIR:?pg_server.sh restart: name the directory, or set SORREL_TEST_PG_DIR}}"
    ;;
  start)
    start
    ;;
  stop)
    stop_dir "${2:-${SORREL_TEST_PG_DIR:?pg_server.sh stop: name the directory, or set SORREL_TEST_PG_DIR}}"
    ;;
  run)
    shift
    [ $# -gt 0 ] || { echo "usage: tests/pg/pg_server.sh run COMMAND..." >&2; exit 2; }
    vars=$(start)
    eval "$vars"
    trap 'stop_dir "$SORREL_TEST_PG_DIR"' EXIT
    trap 'exit 130' INT TERM
    "$@"
    ;;
  *)
    echo "usage: tests/pg/pg_server.sh start | stop [DIR] | restart [DIR] | run COMMAND..." >&2
    exit 2
    ;;
esac
