#!/usr/bin/env bash
# The map after real reports: the Linux vestrel reads the simulated
# receiver and reports to vestrel-server serve; the page in headless
# Chromium shows the device's marker at the reported position, and the
# next report moves it without a reload. Everything runs in a private
# network namespace (as root, so that serve binds port 80 and drops to
# nobody as it would in service).
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" != 0 ]; then
    echo "SKIP: serve must start as root here (port 80, then its drop to an unprivileged user)"
    exit 77
fi
tmux_namespace=(unshare -n)
. "$here/../../integration/tmux_helpers.bash"
: "${VESTREL_TOOLS:?VESTREL_TOOLS must name the tools directory}"
: "${VESTREL_SERVER:?VESTREL_SERVER must name vestrel-server}"
: "${VESTREL_OUT:?VESTREL_OUT must name the folder for screenshots}"

wait_steps=650   # of 0.1 s: each report comes 30 s after the one before
lat=59.9386 lon=30.3141

tmux_start ./gps0
# The store belongs to the user that serve drops to.
mkdir "$work/db"
printf 'secret\n' | "$VESTREL_SERVER" account add tester --password-stdin --db "$work/db/server.db" >/dev/null \
    || fail "could not add the account"
chmod 711 "$work"
chown -R nobody "$work/db"

tm new-window -d -n tools "PATH=\$PATH:/usr/sbin:/sbin; ip link set lo up || exit 1
    '$VESTREL_TOOLS/vestrel_sim_gps' --link '$work/gps0' --lat $lat --lon $lon > '$work/gps.log' &
    echo \$! > '$work/sim.pid'
    '$VESTREL_SERVER' serve --listen 127.0.0.1:80 --web 127.0.0.1:8080 --tiles none \
        --db '$work/db/server.db' --run-as nobody > '$work/server.log' 2>&1 &
    echo \$! > '$work/server.pid'
    wait"
wait_file "$work/gps.log" "-> /dev/pts/"
wait_file "$work/server.log" "web page on 127.0.0.1:8080"

launch main
wait_dialog main
tm send-keys -t main F2
wait_screen main 'Sent successfully\.'
pass "vestrel reported to vestrel-server"

# The browser, in the same namespace; it sees the first report at once and
# waits for the next one.
tm new-window -d -n browser "/usr/bin/python3 '$here/web_end_to_end.py' --base http://127.0.0.1:8080 \
    --login tester --password secret --lat $lat --lon $lon --out '$VESTREL_OUT' > '$work/browser.log' 2>&1;
    echo EXIT=\$? >> '$work/browser.log'"
wait_steps=1800 wait_file "$work/browser.log" '^EXIT='
cat "$work/browser.log"
if ! grep -qx 'EXIT=0' "$work/browser.log"; then
    echo "---- the server's log ----"
    cat "$work/server.log"
    fail "the page did not show the reports"
fi
grep -q secret "$work/server.log" && fail "the server printed the password"
pass "the map showed the reported positions live"
