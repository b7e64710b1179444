#!/usr/bin/env bash
# Runs a socket test against Linux-side peers on 127.0.0.1:
#   with_tcp_peers.sh wine-run.sh --prefix=DIR program.exe [arguments]
# VESTREL_COUNT_PORT: answers each connection, once the sender has shut
#   its side, with the count of bytes received ("4194304\n") and closes.
# VESTREL_SILENT_PORT: takes one connection and never reads from it nor
#   sends anything.
set -u
source "$(dirname "$0")/win32_harness.bash"
if only_listing "$@"; then
  "$@"
  exit $?
fi
count_port="$(free_port)" || exit 1
start_peer TCP-LISTEN:"$count_port",bind=127.0.0.1,reuseaddr,fork SYSTEM:'wc -c'
silent_port="$(free_port)" || exit 1
# -u: data flow only from the left, an empty pipe, so the socket is
# never read and nothing is ever sent.
start_peer -u PIPE TCP-LISTEN:"$silent_port",bind=127.0.0.1,reuseaddr
await_listener "$count_port" && await_listener "$silent_port" || exit 1
export VESTREL_COUNT_PORT="$count_port" VESTREL_SILENT_PORT="$silent_port"
"$@"
status=$?
stop_peers
exit $status
