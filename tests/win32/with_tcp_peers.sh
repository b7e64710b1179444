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
start_listener TCP-LISTEN:@PORT@,bind=127.0.0.1,reuseaddr,fork SYSTEM:'wc -c' || exit 1
count_port="$listener_port"
# -u: data flow only from the left, an empty pipe, so the socket is
# never read and nothing is ever sent.
start_listener -u PIPE TCP-LISTEN:@PORT@,bind=127.0.0.1,reuseaddr || exit 1
silent_port="$listener_port"
export VESTREL_COUNT_PORT="$count_port" VESTREL_SILENT_PORT="$silent_port"
"$@"
status=$?
stop_peers
exit $status
