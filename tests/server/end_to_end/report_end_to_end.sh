#!/usr/bin/env bash
# One report on the real road: the simulated receiver on a pseudo-terminal,
# vestrel-server on 127.0.0.1:80 with an account made by `account add`, the
# Linux build of vestrel under tmux, all in a private network namespace. A
# press on Start, and about 30 s later the report is stored with the
# position the receiver sent, logged without the password.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../integration/tmux_helpers.bash"
: "${VESTREL_TOOLS:?VESTREL_TOOLS must name the tools directory}"
: "${VESTREL_SERVER:?VESTREL_SERVER must name the vestrel-server binary}"

wait_steps=650   # of 0.1 s: the first report comes 30 s after Start

tmux_start ./gps0
db="$work/server.db"
printf 'secret\n' | "$VESTREL_SERVER" account add tester --password-stdin --db "$db" > "$work/user.log" 2>&1 \
    || fail "account add failed: $(cat "$work/user.log")"

# Inside the namespace the test is root with no other user: --run-as root
# keeps it so (dropping to a user is tested where real users exist).
tm new-window -d -n tools "PATH=\$PATH:/usr/sbin:/sbin; ip link set lo up || exit 1
    '$VESTREL_TOOLS/vestrel_sim_gps' --link '$work/gps0' --lat 48.8584 --lon 2.2945 > '$work/gps.log' &
    echo \$! > '$work/sim.pid'
    '$VESTREL_SERVER' serve --listen 127.0.0.1:80 --web none --run-as root --db '$db' \
        > '$work/server.log' 2> '$work/server.err' &
    echo \$! > '$work/server.pid'
    wait"
wait_file "$work/gps.log" "-> /dev/pts/"
wait_file "$work/server.err" "reports on port 80"

launch main
wait_dialog main
tm send-keys -t main F2
wait_screen main 'Sent successfully\.'
pass "the device says the report was sent"

# The log line: UTC time, address, login, result.
wait_file "$work/server.log" '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z 127\.0\.0\.1 tester 1$'
grep -q secret "$work/server.log" "$work/server.err" && fail "the server logged the password"
pass "the server logged the report, without the password"

# Stored with the position the device shows in its log (longitude,
# latitude, speed), near the receiver's track.
read -r lon lat speed < <(screen main | grep -Eo '│2\.29[0-9]* 48\.85[0-9]* [0-9.e+-]+' | head -n 1 | tr -d '│')
[ -n "$speed" ] || fail "no position line in the device's log"
/usr/bin/python3 - "$db" "$lat" "$lon" "$speed" <<'PY' || fail "the stored report is not the device's position"
import sqlite3, sys
rows = sqlite3.connect(sys.argv[1]).execute(
    "SELECT login, latitude, longitude, speed, address FROM positions").fetchall()
print(rows)
assert len(rows) >= 1, "nothing stored"
assert rows[0] == ("tester", float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), "127.0.0.1"), rows
PY
pass "the report is stored with the simulated position"

# SIGTERM: the server exits 0.
kill -TERM "$(cat "$work/server.pid")"
wait_ended "$work/server.pid"
wait_file "$work/server.err" "finishing the reports in flight"
tm send-keys -t main F1
expect_restored main 0
pass "the server stopped on SIGTERM; the device exited"
