#!/usr/bin/env bash
# Nothing acknowledged is lost: a few hundred devices load the server, it is
# killed with SIGKILL in the middle, started again on the same database, and
# every report that was answered with 1 is in the store. Reports answered
# with nothing (the device shows an error and sends again later) are counted.
set -u
: "${VESTREL_SERVER:?VESTREL_SERVER must name the vestrel-server binary}"
: "${VESTREL_LOAD:?VESTREL_LOAD must name the report_load binary}"
devices=200

work=$(mktemp -d "${TMPDIR:-/tmp}/vestrel-lost.XXXXXX")
cleanup() {
    local file
    for file in "$work"/*.pid; do
        [ -f "$file" ] && kill -KILL "$(cat "$file")" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $1"; exit 1; }
pass() { echo "ok: $1"; }

# Waits (at most 60 s) until FILE holds a line matching REGEX.
wait_file() {
    local step
    for ((step = 0; step < 600; ++step)); do
        [ -f "$1" ] && grep -Eq -- "$2" "$1" && return 0
        sleep 0.1
    done
    fail "$1 never held /$2/ (it holds: $(tail -n 5 "$1" 2>/dev/null))"
}

db="$work/server.db"
# Batches of a few hundred rows, so the kill falls while positions are being
# moved from the store's intake into login order.
export VESTREL_TEST_INTAKE_BATCH=300
# Dropping privileges is not what is tested here: stay the user that runs it.
start_server() {
    "$VESTREL_SERVER" serve --listen 127.0.0.1:0 --web none --run-as root --db "$db" \
        >> "$work/server.log" 2> "$work/server.err" &
    echo $! > "$work/server.pid"
    wait_file "$work/server.err" "reports on port [0-9]+"
    port=$(sed -n 's/.*reports on port \([0-9]*\).*/\1/p' "$work/server.err")
}

printf 'pw-load\n' | "$VESTREL_SERVER" account add dev0 --password-stdin --db "$db" > /dev/null \
    || fail "could not make the database"
seq 1 $((devices - 1)) | xargs -P 4 -I{} sh -c \
    "printf 'pw-load\n' | '$VESTREL_SERVER' account add dev{} --password-stdin --db '$db' > /dev/null" \
    || fail "could not make the accounts"
pass "$devices accounts made"

start_server
"$VESTREL_LOAD" --port "$port" --devices "$devices" --password pw-load --concurrency "$devices" \
    --reports 1000000 --timeout-ms 20000 --results "$work/results" > "$work/load.out" 2> "$work/load.err" &
echo $! > "$work/load.pid"
# Well into the load: every device has reported at least once.
for ((step = 0; step < 600; ++step)); do
    [ "$(wc -l < "$work/server.log")" -ge $((devices * 5)) ] && break
    sleep 0.1
done
[ "$(wc -l < "$work/server.log")" -ge $((devices * 5)) ] || fail "the load never got going: $(cat "$work/load.err")"
kill -KILL "$(cat "$work/server.pid")"
kill -TERM "$(cat "$work/load.pid")"
for ((step = 0; step < 600; ++step)); do
    kill -0 "$(cat "$work/load.pid")" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$(cat "$work/load.pid")" 2>/dev/null && fail "the load did not end"
rm "$work/load.pid"
cat "$work/load.out"
pass "the server was killed with SIGKILL under load"

# Started again on the same database: it takes reports at once.
: > "$work/server.err"
start_server
"$VESTREL_LOAD" --port "$port" --devices "$devices" --password pw-load --concurrency 50 --first 0 \
    --reports "$devices" > "$work/again.out" 2>&1
grep -q "code1=$devices none=0" "$work/again.out" || fail "after the restart: $(cat "$work/again.out")"
kill -TERM "$(cat "$work/server.pid")"
wait "$(cat "$work/server.pid")"
status=$?
rm "$work/server.pid"
[ "$status" -eq 0 ] || fail "SIGTERM gave exit status $status"
pass "restarted on the same database, it stores again and ends with 0 on SIGTERM"

/usr/bin/python3 - "$db" "$work/results" "$devices" <<'PY' || fail "a report answered with 1 is missing"
import collections, sqlite3, sys
db, results, devices = sys.argv[1], sys.argv[2], int(sys.argv[3])
stored = collections.Counter(
    sqlite3.connect(db).execute("SELECT login, latitude, longitude FROM positions"))
answered = collections.Counter()
codes = collections.Counter()
for line in open(results):
    login, lat, lon, code = line.split()
    codes[code] += 1
    if code == "1":
        answered[(login, float(lat), float(lon))] += 1
ids = [row[0] for row in sqlite3.connect(db).execute("SELECT id FROM positions")]
assert len(ids) == len(set(ids)), "a stored position is read twice"
assert sqlite3.connect(db).execute("SELECT count(*) FROM positions_sorted").fetchone()[0] > 0, "nothing was moved"
missing = answered - stored
print("answered 1:", sum(answered.values()), " answered with nothing:", codes["none"],
      " other codes:", {c: n for c, n in codes.items() if c not in ("1", "none")},
      " stored:", sum(stored.values()))
assert sum(answered.values()) >= devices * 2, "too few reports before the kill"
assert not missing, "answered with 1 but not stored: %s" % list(missing)[:10]
assert set(codes) <= {"1", "none"}, codes
PY
pass "every report answered with 1 is in the store"
