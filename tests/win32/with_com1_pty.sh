#!/usr/bin/env bash
# Runs a serial port test with COM1 on a pseudo-terminal:
#   with_com1_pty.sh wine-run.sh --prefix=DIR program.exe [arguments]
# socat makes the pseudo-terminal at DIR/../com1-pty (the link that the
# test prefix maps COM1 to) and feeds it whatever the test sends to 127.0.0.1 on the
# port in VESTREL_PTY_FEED_PORT. The test runs only once the mapping is
# active: a prefix where COM1 is still the machine's own port
# (/dev/ttyS0, perhaps the console) is never opened.
set -u
source "$(dirname "$0")/win32_harness.bash"
if only_listing "$@"; then
  "$@"
  exit $?
fi
prefix="$(runner_prefix "$@")"
link="$(cd "$(dirname "$prefix")" && pwd)/com1-pty"
if [ ! -f "$prefix/.vestrel-ready" ]; then
  "$@" >/dev/null 2>&1 --gtest_list_tests || true  # makes the prefix
fi
mapped="$(readlink "$prefix/dosdevices/com1" 2>/dev/null || true)"
if [ "$mapped" != "$link" ]; then
  echo "with_com1_pty.sh: COM1 of $prefix is '$mapped', not $link: not opening it" >&2
  exit 1
fi
rm -f "$link"
start_listener PTY,link="$link",raw,echo=0 TCP-LISTEN:@PORT@,bind=127.0.0.1,reuseaddr || exit 1
port="$listener_port"
[ -L "$link" ] || { echo "with_com1_pty.sh: no pseudo-terminal at $link" >&2; exit 1; }
export VESTREL_PTY_FEED_PORT="$port"
# A test may end the pseudo-terminal and make it again through the port
# in VESTREL_PTY_CONTROL_PORT (pty_control.sh).
pidfile="$(dirname "$link")/com1-pty.pid"
echo "${peers[-1]}" >"$pidfile"
start_listener TCP-LISTEN:@PORT@,bind=127.0.0.1,reuseaddr,fork \
  SYSTEM:"$(cd "$(dirname "$0")" && pwd)/pty_control.sh $link $port $pidfile" || exit 1
export VESTREL_PTY_CONTROL_PORT="$listener_port"
"$@"
status=$?
stop_peers
kill "$(cat "$pidfile")" 2>/dev/null
rm -f "$pidfile" "$link.socat" "$link.next"
rmdir "$link.gone" 2>/dev/null
rm -f "$link"
exit $status
