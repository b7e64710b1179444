#!/usr/bin/env bash
# Reports per second with zones beside without, in one run on one server
# (SQLite): DEVICES devices (10000) report through report_load for
# SECONDS_LOAD (10) with no zones, then with ZONES zones (1000), in PAIRS (3)
# alternating pairs; the zones are added with `zone add` while the server
# runs (it picks them up at its next commit). They are circles of 200 m to
# 1 km on the devices' own paths, so that reports fall inside them and enter
# and leave events are decided and stored; both phases keep every device's
# state, as every report does. Prints each phase and the medians.
#
#   bench/zones_load.sh [BUILD_DIR]    (default: build-bench, built Release)
#   environment: DEVICES ZONES SECONDS_LOAD PAIRS CONCURRENCY (256)
#                LOAD_THREADS (cores, at most 8)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-bench}
devices=${DEVICES:-10000}
zones=${ZONES:-1000}
seconds=${SECONDS_LOAD:-10}
concurrency=${CONCURRENCY:-256}
cores=$(nproc)
threads=${LOAD_THREADS:-$((cores < 8 ? cores : 8))}
password=bench-pw-$$-$RANDOM
echo "zones_load.sh: building vestrel-server and report_load (Release) in $build" >&2
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$((cores < 8 ? cores : 8))" --target vestrel-server report_load >/dev/null
server=$build/server/vestrel-server
load=$build/bench/report_load
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

work=$(mktemp -d "${TMPDIR:-/tmp}/vestrel-zones-bench.XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
db=$work/server.db

printf '%s\n' "$password" | "$server" account add dev0 --password-stdin --db "$db" >/dev/null
/usr/bin/python3 - "$db" "$devices" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT INTO accounts (login, password_hash, locked, admin, created_ms) "
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
           "SELECT 'dev' || i, password_hash, 0, 0, created_ms FROM accounts, n WHERE login = 'dev0'",
           (int(sys.argv[2]) - 1,))
db.commit()
PY
# The zones: report_load puts device i at latitude -80 + i/1000, moving east
# 0.0001 degrees a round from -179.
/usr/bin/python3 - "$zones" "$devices" > "$work/zones" <<'PY'
import random, sys
random.seed(24)
zones, devices = int(sys.argv[1]), int(sys.argv[2])
for z in range(zones):
    lat = -80 + random.uniform(0, devices / 1000.0)
    print("zone%d %.6f,%.6f,%d" % (z, lat, -179 + random.uniform(-0.01, 0.01), random.randint(200, 1000)))
PY

"$server" serve --listen 127.0.0.1:0 --web none --run-as root --db "$db" >/dev/null 2>"$work/server.err" &
pid=$!
for _ in $(seq 600); do
  port=$(sed -n 's/.*reports on port \([0-9]*\).*/\1/p' "$work/server.err")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "zones_load.sh: the server did not start: $(cat "$work/server.err")" >&2; exit 1; }

# Both phases send the same positions (from round 0): the devices drive
# through the zones again the second time.
run() {  # ROUND: sustained load, its report_load line
  "$load" --port "$port" --devices "$devices" --password "$password" --concurrency "$concurrency" \
    --threads "$threads" --duration "$seconds" --round "$1" --timeout-ms 30000
}
# Every device's first report (its password checked once), then the phases.
"$load" --port "$port" --devices "$devices" --password "$password" --concurrency "$concurrency" \
  --threads "$threads" --reports "$devices" --timeout-ms 600000 >/dev/null
while read -r name circle; do
  printf '%s --circle %s --db %s\n' "$name" "$circle" "$db"
done < "$work/zones" | xargs -P 4 -L 1 "$server" zone add >/dev/null
# The machine's other work drifts over a run: the phases alternate, the
# zones put aside and back between them (straight in the tables, with the
# version bump that a running server reads in its next commit, as `zone
# add` and `zone del` make).
toggle() {  # off|on
  /usr/bin/python3 - "$db" "$1" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=60)
if sys.argv[2] == "off":
    db.executescript("CREATE TABLE IF NOT EXISTS bench_zones AS SELECT * FROM zones WHERE 0;"
                     "INSERT INTO bench_zones SELECT * FROM zones; DELETE FROM zones;"
                     "UPDATE zones_version SET version = version + 1;")
else:
    db.executescript("INSERT INTO zones SELECT * FROM bench_zones; DELETE FROM bench_zones;"
                     "UPDATE zones_version SET version = version + 1;")
db.commit()
PY
}
rounds=${PAIRS:-3}
: > "$work/phases"
for ((pair = 0; pair < rounds; ++pair)); do
  toggle off
  echo "none $(run 0)" >> "$work/phases"
  toggle on
  echo "zones $(run 0)" >> "$work/phases"
done
events=$(/usr/bin/python3 -c "
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
print(' '.join('%s=%d' % row for row in db.execute('SELECT kind, count(*) FROM events GROUP BY kind')))" "$db")

echo "machine: $cores cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $devices devices, $zones zones, $rounds pairs of ${seconds} s, concurrency $concurrency"
cat "$work/phases"
echo "events stored: $events"
/usr/bin/python3 - "$work/phases" <<'PY'
import re, statistics, sys
rates = {"none": [], "zones": []}
for line in open(sys.argv[1]):
    rates[line.split()[0]].append(float(re.search(r"stored_per_second=([0-9.]+)", line).group(1)))
none, zones = statistics.median(rates["none"]), statistics.median(rates["zones"])
print("median reports/s: no zones %.0f, with zones %.0f: %.1f %%" % (none, zones, 100 * zones / none))
PY
