#!/usr/bin/env bash
# The report server's load benchmark. In one run on one machine, side by side:
#   sqlite    one vestrel-server on SQLite,
#   postgres  two vestrel-server instances on one PostgreSQL (each device keeps
#             to one instance; report_load is given both ports),
#   php       the PHP receiver a user might write instead, behind nginx and
#             php-fpm (pm static, one child per core), storing into SQLite.
# Each gets DEVICES devices with their own accounts, a burst of DEVICES
# reports at once from cold (the server freshly started: every device's first
# report pays a full password verification), then SECONDS of sustained load at
# CONCURRENCY connections once every device has reported. report_load sends
# exactly a device's bytes, one new connection per report, and reads the reply
# once.
#
#   bench/server_load.sh [BUILD_DIR]    (default: build-bench, built Release)
#   environment: DEVICES (10000) SECONDS (25) CONCURRENCY (256) LOAD_THREADS
#                (cores, at most 8) ONLY ("sqlite postgres php", a subset)
#
# Needs, beyond the build's own packages (./deps.sh bench, or apt-get install):
#   nginx php-fpm php-sqlite3 postgresql python3
# Everything listens on 127.0.0.1 or a Unix socket in a temporary directory,
# and everything started is stopped and removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-bench}
devices=${DEVICES:-10000}
seconds=${SECONDS_SUSTAINED:-${SECONDS_LOAD:-25}}
concurrency=${CONCURRENCY:-256}
cores=$(nproc)
threads=${LOAD_THREADS:-$((cores < 8 ? cores : 8))}
only=${ONLY:-sqlite postgres php}
pgbin=${PGBIN:-/usr/lib/postgresql/15/bin}
password=bench-pw-$$-$RANDOM
# A device waits 30 s for its reply, then shows an error and tries again at
# its next report: a burst's report not answered by then counts as
# unanswered. BURST_TIMEOUT_MS=600000 shows how long the whole burst takes.
burst_timeout_ms=${BURST_TIMEOUT_MS:-30000}

missing=()
[ -x /usr/sbin/nginx ] || missing+=(nginx)
ls /usr/sbin/php-fpm* >/dev/null 2>&1 || missing+=(php-fpm)
{ command -v php >/dev/null && php -m 2>/dev/null | grep -qi '^pdo_sqlite$'; } || missing+=(php-sqlite3)
[ -x "$pgbin/initdb" ] || missing+=(postgresql)
[ -x /usr/bin/python3 ] || missing+=(python3)
if [ ${#missing[@]} -ne 0 ]; then
  echo "server_load.sh: missing ${missing[*]}: run ./deps.sh bench, or apt-get install ${missing[*]}" >&2
  exit 1
fi

echo "server_load.sh: building vestrel-server and report_load (Release) in $build" >&2
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$cores" --target vestrel-server report_load >/dev/null
server=$build/server/vestrel-server
load=$build/bench/report_load

# A burst holds DEVICES connections open at once on each side.
want=$((devices + 1024))
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt "$want" ]; then
  ulimit -Hn "$want" 2>/dev/null || true
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$want" ]; then
  echo "server_load.sh: open files limited to $(ulimit -n), $want needed for $devices devices" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vestrel-bench.XXXXXX")
chmod 711 "$work"  # PostgreSQL's user must reach its directory inside
pids=()
pg_dir=
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  [ -n "$pg_dir" ] && "$here/tests/server/store/postgres/postgres_test_server.sh" stop "$pg_dir" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
results=$work/results
: >"$results"

forget() {  # PID...: stopped on purpose, no longer cleanup's
  local keep=() pid gone
  for pid in "${pids[@]}"; do
    gone=0
    for stopped in "$@"; do [ "$pid" = "$stopped" ] && gone=1; done
    [ $gone -eq 1 ] || keep+=("$pid")
  done
  pids=("${keep[@]+"${keep[@]}"}")
}

stop_and_wait() {  # SIGNAL PID...
  local signal=$1 pid; shift
  for pid in "$@"; do kill -"$signal" "$pid" 2>/dev/null || true; done
  for pid in "$@"; do
    for _ in $(seq 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  forget "$@"
}

# Resident memory in MB of the processes and their children.
rss_mb() {  # PID...
  local all=() pid
  for pid in "$@"; do all+=("$pid"); all+=($(pgrep -P "$pid" || true)); done
  local total=0 kb
  for pid in "${all[@]}"; do
    kb=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    total=$((total + ${kb:-0}))
  done
  echo $((total / 1024))
}

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts vestrel-server with STORE_OPTION... in the background, logging to
# LOG; sets started_pid and started_port.
start_vestrel() {  # LOG STORE_OPTION...
  local log=$1; shift
  "$server" serve --listen 127.0.0.1:0 --web none --run-as root "$@" >"$log" 2>"$log.err" &
  started_pid=$!
  pids+=("$started_pid")
  for _ in $(seq 600); do
    started_port=$(sed -n 's/.*reports on port \([0-9]*\).*/\1/p' "$log.err")
    [ -n "$started_port" ] && return 0
    kill -0 "$started_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "server_load.sh: vestrel-server did not start: $(cat "$log.err")" >&2
  exit 1
}

# One report_load run; appends "NAME PHASE key=value..." to the results,
# with the stored rows it added (COUNT_COMMAND before and after) and, for the
# sustained phase, the servers' peak resident memory while it ran.
measure() {  # NAME PHASE PORTS COUNT_COMMAND PIDS -- LOAD_OPTION...
  local name=$1 phase=$2 ports=$3 count=$4 server_pids=$5; shift 6
  local before after out="$work/$name.$phase.out" peak=0 now loader
  before=$($count)
  "$load" --port "$ports" --devices "$devices" --password "$password" --threads "$threads" "$@" \
    >"$out" 2>"$out.err" &
  loader=$!
  pids+=("$loader")
  while kill -0 "$loader" 2>/dev/null; do
    # shellcheck disable=SC2086
    now=$(rss_mb $server_pids)
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 1
  done
  wait "$loader" || { echo "server_load.sh: report_load failed: $(cat "$out.err")" >&2; exit 1; }
  forget "$loader"
  after=$($count)
  echo "$name $phase $(cat "$out") stored=$((after - before)) rss_mb=$peak" >>"$results"
  echo "  $name $phase: $(cat "$out") stored=$((after - before)) peak_rss_mb=$peak" >&2
}

# Burst from cold, then sustained once every device has reported.
run_phases() {  # NAME PORTS COUNT_COMMAND PIDS
  echo "server_load.sh: $1: burst of $devices reports at once" >&2
  measure "$1" burst "$2" "$3" "$4" -- --reports "$devices" --concurrency "$devices" \
    --timeout-ms "$burst_timeout_ms"
  echo "server_load.sh: $1: ${seconds} s at $concurrency connections" >&2
  measure "$1" sustained "$2" "$3" "$4" -- --duration "$seconds" --concurrency "$concurrency"
}

sqlite_count() { /usr/bin/python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM positions").fetchone()[0])' "$1"; }

# One account made by the server (one Argon2id hash), its row copied to the
# other logins: each device's first report still verifies that hash in full.
copy_accounts_sqlite() {  # DB
  /usr/bin/python3 - "$1" "$devices" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT INTO accounts (login, password_hash, locked, created_ms)"
           " SELECT 'dev' || n.i, a.password_hash, 0, a.created_ms FROM accounts a,"
           " (WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) SELECT i FROM k) n"
           " WHERE a.login = 'dev0'", (int(sys.argv[2]) - 1,))
db.commit()
PY
}

echo "server_load.sh: $devices devices, $cores cores, $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2

if [[ " $only " == *" sqlite "* ]]; then
  db=$work/sqlite/vestrel-server.db
  mkdir -p "$work/sqlite"
  printf '%s\n' "$password" | "$server" account add dev0 --password-stdin --db "$db" >/dev/null
  copy_accounts_sqlite "$db"
  start_vestrel "$work/sqlite/server.log" --db "$db"
  sqlite_rows() { sqlite_count "$db"; }
  run_phases sqlite "$started_port" sqlite_rows "$started_pid"
  stop_and_wait TERM "$started_pid"
fi

if [[ " $only " == *" postgres "* ]]; then
  pg_dir=$work/pg
  url=$("$here/tests/server/store/postgres/postgres_test_server.sh" start "$pg_dir")
  printf '%s\n' "$password" | "$server" account add dev0 --password-stdin --postgres "$url" >/dev/null
  pg_sql() { "$pgbin/psql" -h "$pg_dir/socket" -U vestrel -d vestrel -Atq -v ON_ERROR_STOP=1 "$@"; }
  pg_sql -c "INSERT INTO accounts (login, password_hash, locked, created_ms)
             SELECT 'dev' || i, password_hash, 0, created_ms FROM accounts, generate_series(1, $((devices - 1))) i
             WHERE login = 'dev0'"
  start_vestrel "$work/pg/server1.log" --postgres "$url"
  pg_pid1=$started_pid pg_port1=$started_port
  start_vestrel "$work/pg/server2.log" --postgres "$url"
  pg_pid2=$started_pid pg_port2=$started_port
  pg_rows() { pg_sql -c "SELECT count(*) FROM positions"; }
  run_phases postgres "$pg_port1,$pg_port2" pg_rows "$pg_pid1 $pg_pid2"
  stop_and_wait TERM "$pg_pid1" "$pg_pid2"
  "$here/tests/server/store/postgres/postgres_test_server.sh" stop "$pg_dir" >/dev/null
  pg_dir=
fi

if [[ " $only " == *" php "* ]]; then
  php_port=$(free_port)
  read -r nginx_pid fpm_pid < <("$here/bench/php_receiver/start_php_receiver.sh" "$work/php" "$php_port" \
    "$devices" dev "$password") || true
  [ -n "${fpm_pid:-}" ] || { echo "server_load.sh: the PHP receiver did not start" >&2; exit 1; }
  pids+=("$nginx_pid" "$fpm_pid")
  php_rows() { sqlite_count "$work/php/php.db"; }
  run_phases php "$php_port" php_rows "$nginx_pid $fpm_pid"
  stop_and_wait QUIT "$nginx_pid" "$fpm_pid"
fi

/usr/bin/python3 - "$results" "$cores" "$concurrency" "$devices" <<'PY'
import sys
rows = []
for line in open(sys.argv[1]):
    parts = line.split()
    fields = dict(p.split("=", 1) for p in parts[2:])
    rows.append((parts[0], parts[1], fields))
cores, concurrency, devices = sys.argv[2], sys.argv[3], sys.argv[4]
print(f"\n{devices} devices; burst: {devices} at once from cold; sustained: {concurrency} connections; {cores} cores")
head = ("server", "phase", "sent", "answered 1", "stored", "durable/s", "p50 ms", "p99 ms", "max ms",
        "refused", "unanswered", "RSS MB")
print("%-9s %-9s %8s %10s %8s %9s %8s %8s %8s %7s %10s %6s" % head)
figures = {}
for name, phase, f in rows:
    reports = int(f["reports"])
    ok = int(f.get("code1", 0))
    none = int(f["none"])
    refused = reports - ok - none
    stored = int(f["stored"])
    durable = min(ok, stored) / float(f["seconds"])
    figures[(name, phase)] = dict(durable=durable, p99=float(f["p99_ms"]), refused=refused,
                                  none=none, rss=int(f["rss_mb"]), lost=max(0, ok - stored))
    print("%-9s %-9s %8d %10d %8d %9.0f %8.1f %8.1f %8.1f %7d %10d %6s" % (
        name, phase, reports, ok, stored, durable, float(f["p50_ms"]), float(f["p99_ms"]),
        float(f["max_ms"]), refused, none, f["rss_mb"] if phase == "sustained" else "-"))
    if ok > stored:
        print(f"  {name} {phase}: {ok - stored} reports answered 1 are not in the store")
print("\nRSS: peak resident memory of the servers while the sustained load ran (the sum of both\n"
      "vestrel-server instances for postgres, without PostgreSQL itself; nginx and php-fpm\n"
      "with all their processes for php). refused: any reply code other than 1; unanswered:\n"
      "no reply code within the time-out (30 s in a burst, as a device waits): nothing, or\n"
      "not a 200 reply, such as nginx's 502 when php-fpm's queue is full.")
if ("php", "sustained") in figures:
    php = figures[("php", "sustained")]
    print("\nAgainst PHP (goals: durable/s at least 10x, p99 at most 1/10, nothing refused, RSS < 200 MB):")
    for name in ("sqlite", "postgres"):
        for phase in ("sustained", "burst"):
            if (name, phase) not in figures:
                continue
            us, them = figures[(name, phase)], figures[("php", phase)]
            speed = us["durable"] / them["durable"] if them["durable"] else float("inf")
            p99 = us["p99"] / them["p99"] if them["p99"] else float("inf")
            line = f"  {name:8s} {phase:9s} durable/s {speed:6.1f}x PHP, p99 {p99:6.3f} of PHP's"
            if phase == "sustained":
                ok = speed >= 10 and p99 <= 0.1 and us["rss"] < 200
                line += f", RSS {us['rss']} MB"
            else:
                ok = True
            refused = figures[(name, "burst")]["refused"] + figures[(name, "sustained")]["refused"]
            if phase == "sustained":
                line += f", refused {refused}"
                ok = ok and refused == 0
                line += "  goals met" if ok else "  GOAL MISSED"
            print(line)
PY
