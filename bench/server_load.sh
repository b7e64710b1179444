#!/usr/bin/env bash
# The report server's load benchmark. In one run on one machine, side by side:
#   ceiling   nginx answering "1" to every request with no work at all
#             (`return 200 "1"`): what a connection per report costs here,
#   sqlite    one vestrel-server on SQLite,
#   postgres  two vestrel-server instances on one PostgreSQL (each device keeps
#             to one instance; the generators are given both ports),
#   php       the PHP receiver a user might write instead, behind nginx and
#             php-fpm (pm static, one child per core), storing into SQLite.
# Each gets DEVICES devices with their own accounts and, freshly started, a
# burst of DEVICES reports at once from cold (every device's first report
# pays a full password verification). Then ROUNDS rounds, interleaved: in
# each, for each count of connections in CONNECTIONS, every server in turn
# takes SECONDS of sustained load from report_load and then from wrk
# (bench/report_wrk.lua). Both send exactly a device's bytes, one new
# connection per report. The summary gives, per server and connection
# count, the median and the spread (lowest to highest) over the rounds, and
# each round's rate against the ceiling's and PHP's of the same round.
#
#   bench/server_load.sh [BUILD_DIR]    (default: build-bench, built Release)
#   environment: BEFORE (another vestrel-server build, run beside this
#                one in the same rounds) DEVICES (10000) SECONDS (10) CONNECTIONS ("64 256 1024")
#                ROUNDS (3) LOAD_THREADS (cores, at most 8) ONLY ("ceiling
#                sqlite postgres php", a subset) GENERATORS ("report_load wrk")
#
# Needs, beyond the build's own packages (./deps.sh bench, or apt-get install):
#   nginx php-fpm php-sqlite3 postgresql python3 wrk
# Everything listens on 127.0.0.1 or a Unix socket in a temporary directory,
# and everything started is stopped and removed at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-bench}
devices=${DEVICES:-10000}
seconds=${SECONDS_SUSTAINED:-${SECONDS_LOAD:-10}}
connections=${CONNECTIONS:-64 256 1024}
rounds=${ROUNDS:-3}
generators=${GENERATORS:-report_load wrk}
cores=$(nproc)
threads=${LOAD_THREADS:-$((cores < 8 ? cores : 8))}
only=${ONLY:-ceiling sqlite postgres php}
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
[[ " $generators " != *" wrk "* ]] || command -v wrk >/dev/null || missing+=(wrk)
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
  # Made here: the background job opens them only once it runs.
  : >"$log"
  : >"$log.err"
  "${binary:-$server}" serve --listen 127.0.0.1:0 --web none --run-as root "$@" >"$log" 2>"$log.err" &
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

# One load run; appends "NAME PHASE GENERATOR CONNECTIONS ROUND key=value..."
# to the results, with the stored rows it added (COUNT_COMMAND before and
# after) and the servers' peak resident memory while it ran.
measure() {  # NAME PHASE GENERATOR CONNECTIONS ROUND PORTS COUNT_COMMAND PIDS -- LOAD_OPTION...
  local name=$1 phase=$2 generator=$3 conns=$4 round=$5 ports=$6 count=$7 server_pids=$8; shift 9
  local before after out="$work/$name.$phase.$generator.$conns.$round.out" peak=0 now loader
  before=$($count)
  if [ "$generator" = wrk ]; then
    # wrk takes one address; the second instance gets the other half of the
    # connections from a second wrk beside it.
    local port wrk_threads=$((threads / 2 > 0 ? threads / 2 : 1)) i=0 n
    loader=
    IFS=, read -r -a port_list <<<"$ports"
    n=${#port_list[@]}
    [ "$n" -eq 1 ] && wrk_threads=$threads
    for port in "${port_list[@]}"; do
      WRK_DEVICES=$devices WRK_PREFIX=dev WRK_PASSWORD=$password WRK_THREADS=$wrk_threads WRK_INDEX=$i WRK_INSTANCES=$n \
        wrk -t "$wrk_threads" -c $((conns / n)) -d "${seconds}s" --timeout 30s -s "$here/bench/report_wrk.lua" \
        "http://127.0.0.1:$port/" >"$out.$i" 2>"$out.err.$i" &
      pids+=($!)
      loader="$loader $!"
      i=$((i + 1))
    done
  else
    "$load" --port "$ports" --devices "$devices" --password "$password" --threads "$threads" "$@" \
      >"$out" 2>"$out.err" &
    loader=$!
    pids+=("$loader")
  fi
  # shellcheck disable=SC2086
  while kill -0 $loader 2>/dev/null; do
    # shellcheck disable=SC2086
    now=$(rss_mb $server_pids)
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 1
  done
  # shellcheck disable=SC2086
  for pid in $loader; do
    wait "$pid" || { echo "server_load.sh: $generator failed: $(cat "$out".err*)" >&2; exit 1; }
  done
  # shellcheck disable=SC2086
  forget $loader
  if [ "$generator" = wrk ]; then
    # Both wrk runs summed: their counts add up, their seconds and latencies
    # are the slower one's.
    /usr/bin/python3 - "$out" "$out".[0-9] <<'PY'
import sys
total = {}
for name in sys.argv[2:]:
    line = [l for l in open(name) if l.startswith("wrk_result ")][-1]
    for k, v in (p.split("=") for p in line.split()[1:]):
        total[k] = max(total.get(k, 0), float(v)) if k.endswith("_ms") or k == "seconds" else total.get(k, 0) + float(v)
reports = int(total["requests"])
code1 = int(total["code1"])
with open(sys.argv[1], "w") as f:
    f.write("reports=%d code1=%d none=%d seconds=%.3f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n" % (
        reports, code1, int(total["errors"]), total["seconds"], total["p50_ms"], total["p99_ms"], total["max_ms"]))
PY
  fi
  after=$($count)
  echo "$name $phase $generator $conns $round $(cat "$out") stored=$((after - before)) rss_mb=$peak" >>"$results"
  echo "  $name $phase $generator $conns round $round: $(cat "$out") stored=$((after - before)) peak_rss_mb=$peak" >&2
}

# The burst from cold, once every server is up.
burst() {  # NAME PORTS COUNT_COMMAND PIDS
  echo "server_load.sh: $1: burst of $devices reports at once" >&2
  measure "$1" burst report_load "$devices" 0 "$2" "$3" "$4" -- --reports "$devices" --concurrency "$devices" \
    --timeout-ms "$burst_timeout_ms"
}

sqlite_count() { /usr/bin/python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT count(*) FROM positions").fetchone()[0])' "$1"; }
no_count() { echo 0; }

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
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started_at=$(date -u '+%Y-%m-%d %H:%M UTC')

# Every server is started once and stays up, idle while another is loaded.
systems=()
if [[ " $only " == *" ceiling "* ]]; then
  ceiling_port=$(free_port)
  mkdir -p "$work/ceiling/logs" "$work/ceiling/tmp"
  cat >"$work/ceiling/nginx.conf" <<CONF
worker_processes $cores;
pid $work/ceiling/nginx.pid;
error_log $work/ceiling/logs/error.log;
$( [ "$(id -u)" -eq 0 ] && echo "user root;" )
worker_rlimit_nofile $(ulimit -n);
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $work/ceiling/tmp;
  server {
    listen 127.0.0.1:$ceiling_port backlog=16384;
    location / { return 200 "1"; }
  }
}
CONF
  /usr/sbin/nginx -p "$work/ceiling" -c "$work/ceiling/nginx.conf" -g 'daemon off;' \
    >"$work/ceiling/logs/nginx.out" 2>&1 &
  ceiling_pid=$!
  pids+=("$ceiling_pid")
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$ceiling_port") 2>/dev/null && break
    kill -0 "$ceiling_pid" 2>/dev/null || { echo "server_load.sh: nginx did not start: $(cat "$work/ceiling/logs/"*)" >&2; exit 1; }
    sleep 0.1
  done
  systems+=("ceiling $ceiling_port no_count $ceiling_pid")
fi

# SQLite: NAME and the vestrel-server to run.
start_sqlite() {  # NAME BINARY
  local name=$1 db=$work/$1/vestrel-server.db
  binary=$2
  mkdir -p "$work/$name"
  # Made by the build that serves it: an older build refuses a newer schema.
  printf '%s\n' "$password" | "$binary" account add dev0 --password-stdin --db "$db" >/dev/null
  copy_accounts_sqlite "$db"
  start_vestrel "$work/$name/server.log" --db "$db"
  eval "${name}_rows() { sqlite_count '$db'; }"
  burst "$name" "$started_port" "${name}_rows" "$started_pid"
  systems+=("$name $started_port ${name}_rows $started_pid")
}

# Two instances on the one PostgreSQL, started at the first call; each
# build gets a database of its own there (an older build refuses a newer
# schema), made by that build.
start_postgres() {  # NAME BINARY
  local name=$1 pid1 port1 database=vestrel url
  binary=$2
  if [ -z "$pg_dir" ]; then
    pg_dir=$work/pg
    "$here/tests/server/store/postgres/postgres_test_server.sh" start "$pg_dir" >/dev/null
    # serve drops its capabilities, root's too: the socket must be reachable
    # without them.
    chmod 711 "$pg_dir/socket"
  fi
  if [ "$name" != postgres ]; then
    database=vestrel_$name
    pg_sql postgres -c "CREATE DATABASE $database OWNER vestrel"
  fi
  url="postgresql:///$database?host=$pg_dir/socket&user=vestrel"
  printf '%s\n' "$password" | "$binary" account add dev0 --password-stdin --postgres "$url" >/dev/null
  pg_sql "$database" -c "INSERT INTO accounts (login, password_hash, locked, created_ms)
             SELECT 'dev' || i, password_hash, 0, created_ms FROM accounts, generate_series(1, $((devices - 1))) i
             WHERE login = 'dev0'"
  start_vestrel "$work/pg/$name.1.log" --postgres "$url"
  pid1=$started_pid port1=$started_port
  start_vestrel "$work/pg/$name.2.log" --postgres "$url"
  eval "${name}_rows() { pg_sql '$database' -c 'SELECT count(*) FROM positions'; }"
  burst "$name" "$port1,$started_port" "${name}_rows" "$pid1 $started_pid"
  systems+=("$name $port1,$started_port ${name}_rows $pid1 $started_pid")
}
pg_sql() { local database=$1; shift; "$pgbin/psql" -h "$pg_dir/socket" -U vestrel -d "$database" -Atq -v ON_ERROR_STOP=1 "$@"; }

# BEFORE=path/to/vestrel-server: that build runs beside this one, as
# sqlite_before and postgres_before, in the same interleaved rounds.
if [[ " $only " == *" sqlite "* ]]; then
  start_sqlite sqlite "$server"
  [ -z "${BEFORE:-}" ] || start_sqlite sqlite_before "$BEFORE"
fi
if [[ " $only " == *" postgres "* ]]; then
  start_postgres postgres "$server"
  [ -z "${BEFORE:-}" ] || start_postgres postgres_before "$BEFORE"
fi

if [[ " $only " == *" php "* ]]; then
  php_port=$(free_port)
  read -r nginx_pid fpm_pid < <("$here/bench/php_receiver/start_php_receiver.sh" "$work/php" "$php_port" \
    "$devices" dev "$password") || true
  [ -n "${fpm_pid:-}" ] || { echo "server_load.sh: the PHP receiver did not start" >&2; exit 1; }
  pids+=("$nginx_pid" "$fpm_pid")
  php_rows() { sqlite_count "$work/php/php.db"; }
  burst php "$php_port" php_rows "$nginx_pid $fpm_pid"
  systems+=("php $php_port php_rows $nginx_pid $fpm_pid")
fi

for round in $(seq "$rounds"); do
  for conns in $connections; do
    for system in "${systems[@]}"; do
      read -r name ports count server_pids <<<"$system"
      for generator in $generators; do
        echo "server_load.sh: round $round, $conns connections: $name, $generator, $seconds s" >&2
        measure "$name" sustained "$generator" "$conns" "$round" "$ports" "$count" "$server_pids" -- \
          --duration "$seconds" --concurrency "$conns"
      done
    done
  done
done
echo "server_load.sh: load average after the run $(cut -d' ' -f1-3 /proc/loadavg)" >&2

/usr/bin/python3 - "$results" "$cores" "$devices" "$seconds" "$started_at" "$load_before" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" <<'PY'
import statistics, sys
results, cores, devices, seconds, started, load_before, load_after = sys.argv[1:8]
rows = []
for line in open(results):
    parts = line.split()
    fields = dict(p.split("=", 1) for p in parts[5:])
    rows.append(dict(name=parts[0], phase=parts[1], generator=parts[2], conns=int(parts[3]),
                     round=int(parts[4]), **fields))

def figures(r):
    reports, ok, none = int(r["reports"]), int(r.get("code1", 0)), int(r["none"])
    stored = int(r["stored"])
    # The ceiling stores nothing: what it answered is its figure.
    kept = ok if r["name"] == "ceiling" else min(ok, stored)
    return dict(reports=reports, ok=ok, stored=stored, none=none, refused=reports - ok - none,
                durable=kept / float(r["seconds"]), p50=float(r["p50_ms"]), p99=float(r["p99_ms"]),
                max=float(r["max_ms"]), rss=int(r["rss_mb"]), lost=0 if r["name"] == "ceiling" else max(0, ok - stored))

print(f"\n{started}, {cores} cores, load average {load_before} before and {load_after} after; "
      f"{devices} devices, {seconds} s a measurement")
print("\nBurst of %s reports at once from cold (report_load, 30 s device time-out):" % devices)
print("%-15s %8s %10s %8s %9s %8s %8s %8s %7s %10s" % ("server", "sent", "answered 1", "stored", "durable/s",
                                                      "p50 ms", "p99 ms", "max ms", "refused", "unanswered"))
for r in rows:
    if r["phase"] != "burst":
        continue
    f = figures(r)
    print("%-15s %8d %10d %8d %9.0f %8.1f %8.1f %8.1f %7d %10d" % (r["name"], f["reports"], f["ok"], f["stored"],
          f["durable"], f["p50"], f["p99"], f["max"], f["refused"], f["none"]))

sustained = [r for r in rows if r["phase"] == "sustained"]
by_round = {(r["name"], r["generator"], r["conns"], r["round"]): figures(r) for r in sustained}
names = [n for n in ("ceiling", "sqlite", "sqlite_before", "postgres", "postgres_before", "php")
         if any(r["name"] == n for r in sustained)]
generators = sorted({r["generator"] for r in sustained}, key=lambda g: (g != "report_load", g))
conns_list = sorted({r["conns"] for r in sustained})
rounds = sorted({r["round"] for r in sustained})

def spread(values, fmt):
    values = sorted(values)
    return (fmt % statistics.median(values)) + " (" + (fmt % values[0]) + "-" + (fmt % values[-1]) + ")"

def ratios(name, generator, conns, against):
    out = []
    for k in rounds:
        us, them = by_round.get((name, generator, conns, k)), by_round.get((against, generator, conns, k))
        if us and them and them["durable"] > 0:
            out.append(us["durable"] / them["durable"])
    return out

print("\nSustained load, every device known: medians over %d rounds (lowest-highest); the ratios are each"
      " round's against the same round's ceiling or PHP" % len(rounds))
head = ("generator", "conns", "server", "durable/s", "of ceiling", "x PHP", "p50 ms", "p99 ms", "max ms",
        "refused", "unansw.", "lost", "RSS MB")
print("%-11s %5s %-15s %-24s %-19s %-19s %-18s %-18s %8s %7s %7s %5s %6s" % head)
missed = []
for generator in generators:
    for conns in conns_list:
        for name in names:
            runs = [by_round[(name, generator, conns, k)] for k in rounds if (name, generator, conns, k) in by_round]
            if not runs:
                continue
            ceiling = ratios(name, generator, conns, "ceiling") if name != "ceiling" and "ceiling" in names else []
            php = ratios(name, generator, conns, "php") if name not in ("php", "ceiling") and "php" in names else []
            before = name + "_before"
            against_before = ratios(name, generator, conns, before) if before in names else []
            print("%-11s %5d %-15s %-24s %-19s %-19s %-18s %-18s %8.1f %7d %7d %5d %6d" % (
                generator, conns, name, spread([f["durable"] for f in runs], "%.0f"),
                spread(ceiling, "%.2f") if ceiling else "-", spread(php, "%.1f") if php else "-",
                spread([f["p50"] for f in runs], "%.1f"), spread([f["p99"] for f in runs], "%.1f"),
                max(f["max"] for f in runs), sum(f["refused"] for f in runs), sum(f["none"] for f in runs),
                sum(f["lost"] for f in runs), max(f["rss"] for f in runs)))
            if against_before:
                print("%-11s %5s %-15s %s of %s's durable/s" % ("", "", "", spread(against_before, "%.2f"), before))
            if name in ("sqlite", "postgres"):
                if sum(f["lost"] for f in runs):
                    missed.append(f"{name} {generator} {conns}: reports answered 1 missing from the store")
                if ceiling and conns >= 256 and statistics.median(ceiling) < 0.6:
                    missed.append(f"{name} {generator} {conns}: {statistics.median(ceiling):.2f} of the ceiling")
                p99 = statistics.median([f["p99"] for f in runs])
                if conns == 256 and p99 >= 10:
                    missed.append(f"{name} {generator} {conns}: p99 {p99:.1f} ms")
                if php and statistics.median(php) < 10:
                    missed.append(f"{name} {generator} {conns}: {statistics.median(php):.1f}x PHP")
print("\nRSS: peak resident memory of the servers while the load ran (both vestrel-server instances\n"
      "summed for postgres, without PostgreSQL itself; nginx and php-fpm with all their processes\n"
      "for php). refused: a reply code other than 1; unansw.: no reply code (nothing came, not a\n"
      "200 reply, or a wrk socket error); lost: answered 1 but not in the store. wrk's latency\n"
      "starts once connected, report_load's before it connects.")
print("\nGoals (durable reports at 256 and 1,024 connections at least 0.6 of the ceiling, p99 at 256\n"
      "connections under 10 ms, at least 10x PHP, nothing lost): " + ("all met" if not missed else "MISSED"))
for m in missed:
    print("  " + m)
PY
