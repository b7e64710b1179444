#!/usr/bin/env bash
# Started as root, serve binds port 80 and the web page's low port, then
# runs as the user it is told (here nobody) with no capability left at all
# and NoNewPrivs set; it stores reports and serves the page as that user.
# Started as another user, --run-as says it has no effect. Needs real root
# (skipped, 77, otherwise); runs in a private network namespace.
set -u
: "${VESTREL_SERVER:?VESTREL_SERVER must name the vestrel-server binary}"
: "${VESTREL_LOAD:?VESTREL_LOAD must name the report_load binary}"
PATH=$PATH:/usr/sbin:/sbin
if [ "$(id -u)" != 0 ] || ! grep -Eq '^ +0 +0 +4294967295$' /proc/self/uid_map || ! id nobody > /dev/null 2>&1; then
    echo "skipped: needs real root and a user nobody"
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/vestrel-priv.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/state"
printf 'pw\n' | "$VESTREL_SERVER" account add dev0 --password-stdin --db "$work/state/server.db" > /dev/null || exit 1
chown -R nobody "$work/state"

unshare -n bash -s "$VESTREL_SERVER" "$VESTREL_LOAD" "$work" <<'INNER'
set -u
server=$1 load=$2 work=$3
fail() { echo "FAIL: $1"; cat "$work/server.err"; kill -KILL "$pid" 2>/dev/null; exit 1; }
# Waits for serve ($pid) to say it takes reports on port $1.
wait_listening() {
    for ((step = 0; step < 300; ++step)); do
        grep -q "reports on port $1 " "$work/server.err" && return
        kill -0 "$pid" 2>/dev/null || fail "serve ended"
        sleep 0.1
    done
    fail "serve never listened on port $1"
}
ip link set lo up || exit 1
"$server" serve --listen 127.0.0.1:80 --web 127.0.0.1:81 --tiles none --run-as nobody --db "$work/state/server.db" \
    > "$work/server.log" 2> "$work/server.err" &
pid=$!
wait_listening 80
uid=$(id -u nobody)
grep -Eq "^Uid:\s+$uid\s+$uid\s+$uid\s+$uid$" "/proc/$pid/status" || fail "not running as nobody: $(grep Uid "/proc/$pid/status")"
# Both ports were bound before the drop: not one capability is left, none
# can come back.
for set in CapInh CapPrm CapEff CapBnd CapAmb; do
    grep -Eq "^$set:\s+0+$" "/proc/$pid/status" || fail "capabilities left: $(grep Cap "/proc/$pid/status")"
done
grep -Eq '^NoNewPrivs:\s+1$' "/proc/$pid/status" || fail "NoNewPrivs not set"
echo "ok: bound ports 80 and 81, then runs as nobody with no capability and NoNewPrivs"
page=$(/usr/bin/python3 -c 'import urllib.request; print(urllib.request.urlopen("http://127.0.0.1:81/login", timeout=30).status)' 2>&1)
[ "$page" = 200 ] || fail "the web page on port 81: $page"
echo "ok: the web page answers on port 81"
"$load" --port 80 --devices 1 --password pw --reports 3 --concurrency 1 > "$work/load.out" 2>&1
grep -q "code1=3 none=0" "$work/load.out" || fail "reports as nobody: $(cat "$work/load.out")"
echo "ok: it stores reports as nobody"
kill -TERM "$pid"
wait "$pid" || fail "SIGTERM gave exit status $?"

# Not started as root: --run-as is said to have no effect, once, and it runs.
setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups \
    "$server" serve --listen 127.0.0.1:8000 --web none --run-as someone --db "$work/state/server.db" \
    > "$work/server.log" 2> "$work/server.err" &
pid=$!
wait_listening 8000
[ "$(grep -c 'has no effect' "$work/server.err")" = 1 ] || fail "no single line about --run-as"
grep -q -- '--run-as someone has no effect' "$work/server.err" || fail "the line does not name --run-as"
echo "ok: --run-as without root says it has no effect"
kill -TERM "$pid"
wait "$pid" || fail "SIGTERM gave exit status $?"
INNER
