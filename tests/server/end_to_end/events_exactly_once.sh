#!/usr/bin/env bash
# Events exactly once: two vestrel-server instances on one PostgreSQL (the
# test's own) take the reports of 40 devices in turns, each device driving
# east through a zone; one instance is killed with SIGKILL in the middle of
# a load and started again. Afterwards the stored events are exactly what
# the stored positions give, replayed here: an enter and a leave per pass
# through the zone, an overspeed per excursion, and, once the devices stop,
# one silent per device although both instances look for silence, then one
# back. Every report answered with 1 is stored.
set -u
: "${VESTREL_SERVER:?VESTREL_SERVER must name the vestrel-server binary}"
: "${VESTREL_LOAD:?VESTREL_LOAD must name the report_load binary}"
here=$(cd "$(dirname "$0")/../../.." && pwd)
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
[ -x "$PGBIN/initdb" ] || { echo "SKIP: no PostgreSQL 15 in $PGBIN"; exit 77; }
devices=40
silent_after=4

work=$(mktemp -d "${TMPDIR:-/tmp}/vestrel-events.XXXXXX")
chmod 711 "$work"  # PostgreSQL's user must reach its directory inside
pg="$here/tests/server/store/postgres/postgres_test_server.sh"
cleanup() {
    local file
    for file in "$work"/*.pid; do
        [ -f "$file" ] && kill -KILL "$(cat "$file")" 2>/dev/null
    done
    "$pg" stop "$work/pg" > /dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $1"; exit 1; }
pass() { echo "ok: $1"; }

wait_file() {
    local step
    for ((step = 0; step < 600; ++step)); do
        [ -f "$1" ] && grep -Eq -- "$2" "$1" && return 0
        sleep 0.1
    done
    fail "$1 never held /$2/ (it holds: $(tail -n 5 "$1" 2>/dev/null))"
}

url=$("$pg" start "$work/pg") || fail "PostgreSQL did not start"
# serve drops its capabilities, root's reach into other users' folders too:
# the socket's folder is opened for it (trust is fine for this test's own).
chmod 711 "$work/pg/socket"
sql() { "$PGBIN/psql" -h "$work/pg/socket" -U vestrel -d vestrel -Atq -v ON_ERROR_STOP=1 "$@"; }

printf 'pw-load\n' | "$VESTREL_SERVER" account add dev0 --password-stdin --postgres "$url" > /dev/null \
    || fail "could not make the store"
sql -c "INSERT INTO accounts (login, password_hash, locked, created_ms)
        SELECT 'dev' || i, password_hash, 0, created_ms FROM accounts, generate_series(1, $((devices - 1))) i
        WHERE login = 'dev0'" || fail "could not make the accounts"
# report_load puts device i at latitude -80 + i/1000, moving east 0.0001
# degrees a round from -179: rounds 10 to 20 are inside.
cat > "$work/gate.geojson" <<'JSON'
{"type":"Polygon","coordinates":[[[-178.99905,-80.1],[-178.99795,-80.1],[-178.99795,-79.9],[-178.99905,-79.9],[-178.99905,-80.1]]]}
JSON
"$VESTREL_SERVER" zone add Gate --polygon "$work/gate.geojson" --postgres "$url" > /dev/null || fail "zone add"

# start_server NAME: an instance, its port in port_NAME.
start_server() {
    : > "$work/$1.err"
    "$VESTREL_SERVER" serve --listen 127.0.0.1:0 --web none --run-as root --postgres "$url" \
        --zone-hysteresis 0 --speed-limit 10 --silent-after "$silent_after" \
        >> "$work/$1.log" 2> "$work/$1.err" &
    echo $! > "$work/$1.pid"
    wait_file "$work/$1.err" "reports on port [0-9]+"
    printf -v "port_$1" '%s' "$(sed -n 's/.*reports on port \([0-9]*\).*/\1/p' "$work/$1.err")"
}
start_server a
start_server b

# round R PORT [REPORTS [CONCURRENCY]]: every device's report of round R (and
# the rounds after it, up to REPORTS reports) through PORT.
round() {
    "$VESTREL_LOAD" --port "$2" --devices "$devices" --password pw-load --concurrency "${4:-20}" --round "$1" \
        --reports "${3:-$devices}" --timeout-ms 20000 --results "$work/results.$1" > "$work/load.$1" 2>&1
}
for r in $(seq 0 11); do
    if ((r % 2)); then round "$r" "$port_b"; else round "$r" "$port_a"; fi \
        || fail "round $r: $(cat "$work/load.$r")"
done
pass "rounds 0 to 11 through both instances in turn"

# Rounds 12 to 17 through a, killed while it stores them.
before=$(wc -l < "$work/a.log")
# One report at a time, so that the kill lands well inside the load.
round 12 "$port_a" $((devices * 6)) 1 &
echo $! > "$work/load.pid"
for ((step = 0; step < 3000; ++step)); do
    [ $(($(wc -l < "$work/a.log") - before)) -ge $((devices * 2)) ] && break
    sleep 0.01
done
kill -KILL "$(cat "$work/a.pid")"
wait "$(cat "$work/load.pid")"
rm "$work/load.pid" "$work/a.pid"
grep -q "none=0" "$work/load.12" && fail "the kill missed the load: $(cat "$work/load.12")"
start_server a
pass "instance a killed with SIGKILL under load and started again: $(cat "$work/load.12")"

for r in $(seq 18 29); do
    if ((r % 2)); then round "$r" "$port_b"; else round "$r" "$port_a"; fi \
        || fail "round $r: $(cat "$work/load.$r")"
done
pass "rounds 18 to 29 through both instances in turn"

# Silence: both instances sweep; each device is told once.
for ((step = 0; step < 600; ++step)); do
    [ "$(sql -c "SELECT count(DISTINCT login) FROM events WHERE kind = 'silent' AND position_id IS NULL
                 AND at_ms > (SELECT max(received_ms) FROM positions WHERE login = events.login) - 1")" \
        -ge "$devices" ] && break
    sleep 0.1
done
sleep 2  # a few more sweeps of both, which must add nothing
round 30 "$port_b" || fail "round 30: $(cat "$work/load.30")"
for name in a b; do
    kill -TERM "$(cat "$work/$name.pid")"
    wait "$(cat "$work/$name.pid")" || fail "instance $name did not end cleanly"
    rm "$work/$name.pid"
done

sql -F ' ' -c "SELECT id, login, received_ms, latitude, longitude, speed FROM positions ORDER BY id" \
    > "$work/positions" || fail "reading the positions"
sql -F ' ' -c "SELECT id, login, kind, coalesce(zone_name, '-'), coalesce(position_id, 0), at_ms FROM events ORDER BY id" \
    > "$work/events" || fail "reading the events"
cat "$work"/results.* > "$work/results"
/usr/bin/python3 - "$work" "$devices" "$silent_after" <<'PY' || fail "the events are not what the positions give"
import collections, sys
work, devices, silent_ms = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) * 1000
positions = collections.defaultdict(list)
stored = collections.Counter()
for line in open(work + "/positions"):
    pid, login, ms, lat, lon, speed = line.split()
    positions[login].append((int(pid), int(ms), float(lat), float(lon), float(speed)))
    stored[(login, float(lat), float(lon))] += 1
answered = collections.Counter()
for line in open(work + "/results"):
    login, lat, lon, code = line.split()
    if code == "1":
        answered[(login, float(lat), float(lon))] += 1
missing = answered - stored
assert not missing, "answered with 1 but not stored: %s" % list(missing)[:5]

events = collections.defaultdict(list)
for line in open(work + "/events"):
    eid, login, kind, zone, pid, at = line.split()
    events[login].append((kind, zone, int(pid), int(at)))
assert len(positions) == devices, len(positions)
kinds = collections.Counter()
for login, track in positions.items():
    want, inside, over = [], False, False
    for pid, ms, lat, lon, speed in track:
        now = -80.1 <= lat <= -79.9 and -178.99905 <= lon <= -178.99795
        if now != inside:
            want.append(("enter" if now else "leave", "Gate", pid))
        inside = now
        if speed > 10 and not over:
            want.append(("overspeed", "-", pid))
        over = speed > 10
    got = [(k, z, p) for k, z, p, _ in events[login] if k not in ("silent", "back")]
    assert got == want, "%s: stored %s, the positions give %s" % (login, got, want)
    # Each silence once: after a report followed by none for longer than
    # the silence, and a back at the next report. The last one is there.
    silent = [at for k, _, _, at in events[login] if k == "silent"]
    back = [p for k, _, p, _ in events[login] if k == "back"]
    assert len(silent) == len(set(silent)), "%s: a silence told twice: %s" % (login, silent)
    by_ms = {ms: i for i, (_, ms, _, _, _) in enumerate(track)}
    expected_back = []
    for at in silent:
        i = by_ms.get(at - silent_ms)
        assert i is not None, "%s: a silence at %d after no report" % (login, at)
        if i + 1 < len(track):
            assert track[i + 1][1] >= at, "%s: silent at %d, but it reported at %d" % (login, at, track[i + 1][1])
            expected_back.append(track[i + 1][0])
    assert back == expected_back, "%s: back at %s, the silences give %s" % (login, back, expected_back)
    assert silent and silent[-1] == track[-2][1] + silent_ms, "%s: the last silence is missing: %s" % (login, silent)
    for k, _, _, _ in events[login]:
        kinds[k] += 1
print("events:", dict(kinds), " positions:", sum(len(t) for t in positions.values()))
assert kinds["enter"] >= devices and kinds["silent"] >= devices and kinds["back"] >= devices, kinds
PY
pass "every event once: what the stored positions give, no more, no fewer"
