#!/usr/bin/env bash
# One command from a serial test, read from its connection (stdin):
#   drop     ends the pseudo-terminal's socat, so the device vanishes
#   restore  makes a new pseudo-terminal at the same link, fed from the
#            same port of 127.0.0.1
# Answers "dropped", "restored" or "failed".
#   pty_control.sh LINK FEED-PORT PID-FILE
set -u
link="$1"
port="$2"
pidfile="$3"
read -r word || exit 0
case "$word" in
  drop)
    pid="$(cat "$pidfile" 2>/dev/null)"
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    for wait in $(seq 1 100); do
      [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    rm -f "$link"
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then echo failed; else echo dropped; fi
    ;;
  restore)
    setsid socat PTY,link="$link",raw,echo=0 TCP-LISTEN:"$port",bind=127.0.0.1,reuseaddr \
      </dev/null >/dev/null 2>&1 &
    pid=$!
    echo "$pid" >"$pidfile"
    for wait in $(seq 1 100); do
      if [ -L "$link" ] && ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then
        echo restored
        exit 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    echo failed
    ;;
  *) echo failed ;;
esac
