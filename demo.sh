#!/usr/bin/env bash
# Runs Vestrel end to end on its built-in demo: a simulated GPS receiver on a
# pseudo-terminal and a local report server on port 80. Press F2 (Start) in
# the dialog; about 30 s later the log shows "Sent successfully." and the
# report appears in the server pane below. F1 (Exit) ends the demo.
#
# As root the server binds 127.0.0.1:80 directly; otherwise everything runs
# inside a private user and network namespace, so no privileges are needed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != "--inside" ]; then
  "$here/deps.sh"
  cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$here/build" -j"$(nproc)" --target vestrel vestrel_sim_gps vestrel_report_server
  if [ -t 0 ] && [ -t 1 ]; then :; else
    echo "demo.sh needs a terminal: run it from an interactive shell." >&2
    exit 1
  fi
  if [ "$(id -u)" -eq 0 ]; then
    exec "$0" --inside
  fi
  exec unshare -rn "$0" --inside
fi

# Inside: loopback up (a new namespace starts with it down).
ip link set lo up 2>/dev/null || true

demo="$here/build/demo"
rm -rf "$demo"
mkdir -p "$demo"
cp "$here/build/vestrel" "$demo/vestrel"   # settings.ini is read beside the executable
tools="$here/build/tools"
sock="$demo/tmux.sock"
pids=()
cleanup() {
  tmux -S "$sock" kill-server 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

"$tools/vestrel_sim_gps" --link "$demo/gps0" >"$demo/gps.log" 2>&1 &
pids+=($!)
"$tools/vestrel_report_server" --listen 127.0.0.1:80 --login demo --password 'demo pass&1' \
    --csv "$demo/reports.csv" >"$demo/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -e "$demo/gps0" ] && break; sleep 0.1; done

cat >"$demo/settings.ini" <<INI
# Vestrel demo settings: port, baud rate, login, password, report interval (s)
./gps0
4800
demo
demo pass&1
30
INI

# The dialog above, the report server's output below; the session ends
# when the dialog exits.
tmux -S "$sock" -f /dev/null new-session -d -s demo -x "$(tput cols)" -y "$(tput lines)" \
    "cd '$demo' && ./vestrel; echo \$? >'$demo/exit-code'; tmux -S '$sock' kill-server"
tmux -S "$sock" split-window -v -l 8 -t demo "echo 'Report server on 127.0.0.1:80:'; tail -n +1 -f '$demo/server.log'"
tmux -S "$sock" select-pane -t demo:0.0
tmux -S "$sock" set -g status off >/dev/null
tmux -S "$sock" attach -t demo || true
echo "Reports received:"
cat "$demo/server.log"
exit "$(cat "$demo/exit-code" 2>/dev/null || echo 0)"
