#!/bin/sh
# A throw-away PostgreSQL 15 for tests: its data directory and Unix socket in
# a directory of the caller's, no TCP listener, trust authentication (only
# the socket directory's owner, and root, can reach the socket).
#
#   postgres_test_server.sh start DIR     start a server in DIR (made if missing),
#                                   print the URL of its database "vestrel"
#   postgres_test_server.sh stop DIR      stop it (fast shutdown; nothing if none)
#   postgres_test_server.sh restart DIR   stop and start the same server again
#   postgres_test_server.sh run CMD ARG.. start one in a new temporary directory,
#                                   run CMD with VESTREL_TEST_POSTGRES_URL and
#                                   VESTREL_TEST_POSTGRES_DIR set, then stop
#                                   and remove it whatever happens; exits
#                                   with CMD's status
#
# The server refuses to run as root, so as root it runs as `postgres`.
set -u
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
SELF=$(readlink -f "$0")

as_server_user() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

url_of() {
    printf 'postgresql:///vestrel?host=%s/socket&user=vestrel\n' "$1"
}

start() {
    dir=$1
    mkdir -p "$dir" || return 1
    dir=$(cd "$dir" && pwd -P) || return 1
    if [ ! -f "$dir/data/PG_VERSION" ]; then
        mkdir -p "$dir/data" "$dir/socket" || return 1
        chmod 700 "$dir/data" "$dir/socket"
        if [ "$(id -u)" -eq 0 ]; then
            # The server's user must reach its directories under ours.
            chmod 711 "$dir"
            chown postgres: "$dir/data" "$dir/socket" || return 1
            if ! runuser -u postgres -- test -x "$dir/data"; then
                echo "postgres_test_server.sh: user postgres cannot reach $dir (a parent directory is closed to it)" >&2
                return 1
            fi
        fi
        as_server_user "$PGBIN/initdb" -D "$dir/data" -U vestrel -A trust -E UTF8 --locale=C \
            >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; return 1; }
    fi
    touch "$dir/server.log" && { [ "$(id -u)" -ne 0 ] || chown postgres: "$dir/server.log"; }
    if [ "${2:-}" = child ]; then
        # A child of this shell, so that whoever kills this shell's process
        # tree (a test runner's time-out) kills the server with it.
        as_server_user "$PGBIN/postgres" -D "$dir/data" -k "$dir/socket" -c listen_addresses= \
            -c max_connections=200 -c shared_preload_libraries=pg_stat_statements >>"$dir/server.log" 2>&1 &
        tries=0
        until "$PGBIN/pg_isready" -q -h "$dir/socket" -U vestrel -d postgres; do
            tries=$((tries + 1))
            if [ $tries -gt 600 ] || ! kill -0 $! 2>/dev/null; then
                cat "$dir/server.log" >&2
                return 1
            fi
            sleep 0.1
        done
    else
        as_server_user "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
            -o "-k $dir/socket -c listen_addresses= -c max_connections=200 -c shared_preload_libraries=pg_stat_statements" start >/dev/null ||
            { cat "$dir/server.log" >&2; return 1; }
    fi
    if ! as_server_user "$PGBIN/psql" -h "$dir/socket" -U vestrel -d postgres -Atq \
        -c "SELECT 1 FROM pg_database WHERE datname = 'vestrel'" | grep -q 1; then
        as_server_user "$PGBIN/createdb" -h "$dir/socket" -U vestrel vestrel || return 1
    fi
    url_of "$dir"
}

stop() {
    dir=$1
    [ -f "$dir/data/postmaster.pid" ] || return 0
    as_server_user "$PGBIN/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null 2>&1 && return 0
    # A server that will not stop is killed, so no test leaves one behind.
    pid=$(head -n 1 "$dir/data/postmaster.pid" 2>/dev/null)
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
    return 0
}

case "${1:-}" in
start) [ $# -eq 2 ] || { echo "usage: $0 start DIR" >&2; exit 2; }; start "$2" ;;
stop) [ $# -eq 2 ] || { echo "usage: $0 stop DIR" >&2; exit 2; }; stop "$2" ;;
restart)
    [ $# -eq 2 ] || { echo "usage: $0 restart DIR" >&2; exit 2; }
    stop "$2" && start "$2" >/dev/null ;;
run)
    shift
    [ $# -ge 1 ] || { echo "usage: $0 run CMD [ARG...]" >&2; exit 2; }
    dir=$(mktemp -d "${TMPDIR:-/tmp}/vestrel-pg.XXXXXX") || exit 1
    cleanup() { stop "$dir"; rm -rf "$dir"; }
    trap cleanup EXIT
    trap 'exit 129' HUP
    trap 'exit 130' INT
    trap 'exit 143' TERM
    start "$dir" child >"$dir/url" || exit 1
    url=$(cat "$dir/url")
    VESTREL_TEST_POSTGRES_URL=$url VESTREL_TEST_POSTGRES_DIR=$dir \
        VESTREL_TEST_POSTGRES_SCRIPT=$SELF "$@"
    exit $?
    ;;
*)
    echo "usage: $0 start DIR | stop DIR | restart DIR | run CMD [ARG...]" >&2
    exit 2 ;;
esac
