#!/usr/bin/env bash
# One command from a serial test, read from its connection (stdin):
#   drop     ends the pseudo-terminal's socat, so the device vanishes
#   restore  makes a new pseudo-terminal, fed from the same port of
#            127.0.0.1, and points the same link at it
# Answers "dropped", "restored" or "failed".
#   pty_control.sh LINK FEED-PORT PID-FILE
# The link never dangles while the test runs: Wine opens some other device
# for a COM port whose link leads nowhere (perhaps /dev/ttyS0, the console
# here). While the pseudo-terminal is away the link leads to a directory,
# which no open of the port gets through.
set -u
link="$1"
port="$2"
pidfile="$3"
gone="$link.gone"
# Points the link at $1 in one step.
point_link() {
  ln -sfn "$1" "$link.next" && mv -Tf "$link.next" "$link"
}
read -r word || exit 0
case "$word" in
  drop)
    mkdir -p "$gone"
    point_link "$gone" || { echo failed; exit 0; }
    pid="$(cat "$pidfile" 2>/dev/null)"
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    for wait in $(seq 1 100); do
      [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then echo failed; else echo dropped; fi
    ;;
  restore)
    fresh="$link.socat"
    rm -f "$fresh"
    setsid socat PTY,link="$fresh",raw,echo=0 TCP-LISTEN:"$port",bind=127.0.0.1,reuseaddr \
      </dev/null >/dev/null 2>&1 &
    pid=$!
    echo "$pid" >"$pidfile"
    for wait in $(seq 1 100); do
      if [ -L "$fresh" ] && ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then
        point_link "$(readlink "$fresh")" && echo restored || echo failed
        exit 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    echo failed
    ;;
  *) echo failed ;;
esac
