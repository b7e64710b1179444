#!/usr/bin/env bash
# The whole road of one report on the real system: the simulated receiver on
# a pseudo-terminal, the test server on port 80, the dialog under tmux. A
# press on Start, the first report 30 s later, accepted by the server with
# the position the receiver sent, a second one an interval later on a
# cleared log; then the receiver is unplugged and the cycle goes on without
# the reader using the processor, and without sending the old position.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/tmux_helpers.bash"
: "${VESTREL_TOOLS:?VESTREL_TOOLS must name the tools directory}"

wait_steps=650   # of 0.1 s: each report comes 30 s after the one before

# The port as settings.ini names it: relative, so beside the executable.
tmux_start ./gps0

# The receiver and the server, inside the tmux server's namespace (where the
# dialog runs), with loopback up there.
tm new-window -d -n tools "PATH=\$PATH:/usr/sbin:/sbin; ip link set lo up || exit 1
    '$VESTREL_TOOLS/vestrel_sim_gps' --link '$work/gps0' --lat 59.9386 --lon 30.3141 > '$work/gps.log' &
    echo \$! > '$work/sim.pid'
    '$VESTREL_TOOLS/vestrel_test_server' --listen 127.0.0.1:80 --user tester:secret \
        --csv '$work/reports.csv' --record '$work/requests' > '$work/server.log' &
    echo \$! > '$work/server.pid'
    wait"
wait_file "$work/gps.log" "-> /dev/pts/"
wait_file "$work/server.log" "listening on 127.0.0.1:80"

launch main
wait_dialog main
tm send-keys -t main F2
wait_screen main 'Trying to get data from GPS'
pass "Start pressed; the GPS port opened"

wait_screen main 'Sent successfully\.'
screen main | grep -q 'Connecting\.\.\.' || fail "no Connecting... before the result"
# The log line gives longitude, latitude and speed, near the receiver's track.
screen main | grep -Eq '│30\.31[0-9]* 59\.93[0-9]* [0-9.]+ *│' || fail "no position line in the log"
wait_file "$work/server.log" 'login=tester lat=59\.93[0-9]* lon=30\.31[0-9]* speed=[0-9.e+-]+ result=1'
wait_file "$work/reports.csv" '^time,login,lat,lon,speed$'
grep -Eq '^[0-9T:Z-]+,tester,59\.93[0-9]*,30\.31[0-9]*,' "$work/reports.csv" || fail "the report was not stored"
grep -q secret "$work/server.log" && fail "the server printed the password"
pass "the first report reached the server and was accepted"
# The user-interface, report and reader threads, and no other.
threads=$(own_threads "$(cat "$work/main.pid")")
[ "$threads" = 3 ] || fail "a reporting process with $threads threads, not three"
pass "a reporting process has three threads"

# The body carries the texts the log shows, latitude first.
read -r lon lat speed < <(screen main | grep -Eo '│30\.31[0-9]* 59\.93[0-9]* [0-9.e+-]+' | head -n 1 | tr -d '│')
body="v=1.1&l=tester&p=secret&lat=$lat&lon=$lon&s=$speed"
expected=$(printf 'POST http://localhost/soft/vestrel/Receiver.php HTTP/1.0\nAccept: text/html\nContent-Type: application/x-www-form-urlencoded\nContent-Length: %d\n\n%s' "${#body}" "$body")
[ "$(cat "$work/requests")" = "$expected" ] || fail "the request was not as expected: $(cat "$work/requests")"
pass "the server received exactly the expected request"

# One interval later the log is cleared and the next report stands alone.
wait_file "$work/server.log" 'result=1(.|$)' >/dev/null
wait_gone main 'Trying to get data from GPS'
wait_screen main 'Sent successfully\.'
[ "$(grep -c 'result=1' "$work/server.log")" -ge 2 ] || fail "no second report"
screen main | grep -q 'Trying to get data from GPS' && fail "the log was not cleared between the cycles"
pass "a second report came one interval later on a cleared log"

# Unplugged: the receiver goes away. The dialog keeps running, the cycle
# goes on, and the reader does not spin on the dead line.
kill "$(cat "$work/sim.pid")"
wait_ended "$work/sim.pid"
sleep 1
pid=$(cat "$work/main.pid")
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
before=$(ticks "$pid")
sleep 4
after=$(ticks "$pid")
hz=$(getconf CLK_TCK)
# Under 5 % of one core over 4 s: fewer than 0.2 s of processor time.
[ $(( (after - before) * 100 )) -lt $(( 20 * hz )) ] || fail "the reader used $((after - before)) ticks of $hz/s in 4 s"
pass "an unplugged receiver costs almost no processor time ($((after - before)) ticks in 4 s)"
# The last fix stays in the record but grows old: the next cycle shows 121
# and sends nothing.
reports=$(grep -c 'result=1' "$work/server.log")
wait_screen main "Can't find satellites!"
kill -0 "$pid" 2>/dev/null || fail "vestrel ended when the receiver was unplugged"
[ "$(grep -c 'result=1' "$work/server.log")" -eq "$reports" ] || fail "the old position was sent after the receiver was unplugged"
pass "the report cycle goes on after the receiver was unplugged, without the old position"

tm send-keys -t main F1
expect_restored main 0
pass "Exit after reporting exits with 0"
