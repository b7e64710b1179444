#!/usr/bin/env bash
# Runs Vestrel end to end on its built-in demo: a simulated GPS receiver on a
# pseudo-terminal and a local report server on port 80. Press F2 (Start) in
# the dialog; about 30 s later the log shows "Sent successfully." and the
# report appears in the server pane below. F1 (Exit) ends the demo.
#
# As root the server binds 127.0.0.1:80 directly; otherwise everything runs
# inside a private user and network namespace, so no privileges are needed.
# The demo's programs are built in a tree of their own, build-demo/ (or
# VESTREL_DEMO_BUILD=DIR), always for the demo's server on localhost:80:
# whatever another build of this clone is configured for, the demo's
# login goes to the demo's server. Each run has a folder of its own under
# that tree, removed at the end. VESTREL_BUILD=DIR runs the programs
# already built in DIR (they must report to localhost:80) and builds
# nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# The lower pane: the server's log, and under each stored report the
# position as the server's store now holds it.
if [ "${1:-}" = "--pane" ]; then
  server_program=$2 server_db=$3 log=$4 login=$5
  echo "vestrel-server on 127.0.0.1:80 (time, address, login, result):"
  tail -n +1 -f "$log" | while IFS= read -r line; do
    printf '%s\n' "$line"
    case "$line" in
      *" $login 1")
        "$server_program" export --db "$server_db" --login "$login" --from 1970-01-01 --to 9999-12-31 \
            --format csv | tail -n 1 | awk -F, '{ printf "  stored: lat %s lon %s speed %s kn (%s)\n", $3, $4, $5, $1 }' ;;
    esac
  done
  exit 0
fi

if [ "${1:-}" != "--inside" ]; then
  if [ -z "${VESTREL_BUILD:-}" ]; then
    "$here/deps.sh" demo
    VESTREL_BUILD="${VESTREL_DEMO_BUILD:-$here/build-demo}"
    cmake -S "$here" -B "$VESTREL_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVESTREL_REPORT_HOST=localhost -DVESTREL_REPORT_PORT=80 -DVESTREL_TESTS=OFF >/dev/null
    cmake --build "$VESTREL_BUILD" -j"$(nproc)" --target vestrel vestrel_sim_gps vestrel-server
  fi
  VESTREL_BUILD=$(cd "$VESTREL_BUILD" && pwd)
  # A tree built for another server would send the demo's login there.
  cached() { sed -n "s/^$1:[A-Z]*=//p" "$VESTREL_BUILD/CMakeCache.txt" 2>/dev/null || true; }
  configured=$(cached VESTREL_REPORT_HOST):$(cached VESTREL_REPORT_PORT)
  if [ "$configured" != "localhost:80" ]; then
    echo "demo.sh: $VESTREL_BUILD reports to \"$configured\", not to the demo's server on localhost:80." >&2
    echo "  Run ./demo.sh without VESTREL_BUILD: it builds its own programs in build-demo/." >&2
    exit 1
  fi
  for program in vestrel tools/vestrel_sim_gps server/vestrel-server; do
    if [ ! -x "$VESTREL_BUILD/$program" ]; then
      echo "demo.sh: $VESTREL_BUILD/$program is not built." >&2
      exit 1
    fi
  done
  if [ -t 0 ] && [ -t 1 ]; then :; else
    echo "demo.sh needs a terminal: run it from an interactive shell." >&2
    exit 1
  fi
  export VESTREL_BUILD
  if [ "$(id -u)" -eq 0 ]; then
    exec "$0" --inside
  fi
  exec unshare -rn "$0" --inside
fi

# Inside: loopback up (a new namespace starts with it down).
PATH=$PATH:/usr/sbin:/sbin
ip link set lo up 2>/dev/null || true
# The demo's tmux server is its own, even when started from inside tmux.
unset TMUX

# A folder of its own: two demos from one clone share neither files nor
# the tmux socket.
demo=$(mktemp -d "$VESTREL_BUILD/demo.XXXXXX")
cp "$VESTREL_BUILD/vestrel" "$demo/vestrel"   # settings.ini is read beside the executable
tools="$VESTREL_BUILD/tools"
sock="$demo/tmux.sock"
pids=()
cleanup() {
  tmux -S "$sock" kill-server 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$demo"
}
trap cleanup EXIT
# A closed window or an interrupt stops everything the demo started, too.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# The demo's login and password reach the server on its standard input and
# vestrel in settings.ini (mode 600), never on a command line.
login=demo
password='demo pass&1'
"$tools/vestrel_sim_gps" --link "$demo/gps0" >"$demo/gps.log" 2>&1 &
pids+=($!)

# ---- The report server: started here and nowhere else ----
# vestrel-server on 127.0.0.1:80 with the demo's account in a database of
# the demo's folder; what it logs goes to $demo/server.log (the lower pane),
# where "reports on port" says it is up; $server is its pid. The password
# reaches it on standard input. As root of the demo's namespace (or as
# root) it keeps its user: the demo has no service user to drop to.
server_program="$VESTREL_BUILD/server/vestrel-server"
server_db="$demo/reports.db"
server_ready='reports on port'
printf '%s\n' "$password" |
  "$server_program" account add "$login" --password-stdin --db "$server_db" >"$demo/server.log" 2>&1
"$server_program" serve --listen 127.0.0.1:80 --db "$server_db" --web none --run-as "$(id -un)" \
    >>"$demo/server.log" 2>&1 </dev/null &
server=$!
pids+=("$server")
# ---- end of the report server ----

# Both must be up before the dialog opens: the demo's credentials go to the
# demo's server or nowhere.
for _ in $(seq 100); do
  grep -q "$server_ready" "$demo/server.log" && [ -e "$demo/gps0" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "$server_ready" "$demo/server.log"; then
  {
    echo "demo.sh: the report server cannot listen on 127.0.0.1:80; the demo stops here."
    sed 's/^/  /' "$demo/server.log"
    echo "  Another program holds port 80 (see: ss -ltnp 'sport = :80'). Stop it, or run"
    echo "  demo.sh as a user other than root: it then runs in a private network"
    echo "  namespace, where port 80 is free."
  } >&2
  exit 1
fi
if [ ! -e "$demo/gps0" ]; then
  echo "demo.sh: the simulated GPS did not start:" >&2
  sed 's/^/  /' "$demo/gps.log" >&2
  exit 1
fi

(
  umask 077
  cat >"$demo/settings.ini" <<INI
# Vestrel demo settings: port, baud rate, login, password, report interval (s)
./gps0
4800
$login
$password
30
INI
)

# The dialog above, the report server's output below; the session ends
# when the dialog exits.
tmux -S "$sock" -f /dev/null new-session -d -s demo -x "$(tput cols)" -y "$(tput lines)" \
    "cd '$demo' && ./vestrel; echo \$? >'$demo/exit-code'; tmux -S '$sock' kill-server"
tmux -S "$sock" split-window -v -l 8 -t demo "'$0' --pane '$server_program' '$server_db' '$demo/server.log' '$login'"
tmux -S "$sock" select-pane -t demo:0.0
tmux -S "$sock" set -g status off >/dev/null
tmux -S "$sock" attach -t demo || true
echo "Reports received:"
cat "$demo/server.log"
exit "$(cat "$demo/exit-code" 2>/dev/null || echo 0)"
