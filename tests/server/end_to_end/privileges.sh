#!/usr/bin/env bash
# Started as root, serve binds port 80 and then runs as the user it is told
# (here nobody), keeping no capability but binding low ports; it stores
# reports as that user. Needs real root (skipped, 77, otherwise); runs in a
# private network namespace.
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
printf 'pw\n' | "$VESTREL_SERVER" user add dev0 --password-stdin --db "$work/state/server.db" > /dev/null || exit 1
chown -R nobody "$work/state"

unshare -n bash -s "$VESTREL_SERVER" "$VESTREL_LOAD" "$work" <<'INNER'
set -u
server=$1 load=$2 work=$3
fail() { echo "FAIL: $1"; cat "$work/server.err"; kill -KILL "$pid" 2>/dev/null; exit 1; }
ip link set lo up || exit 1
"$server" serve --listen 127.0.0.1:80 --web none --user nobody --db "$work/state/server.db" \
    > "$work/server.log" 2> "$work/server.err" &
pid=$!
for ((step = 0; step < 300; ++step)); do
    grep -q "reports on port 80" "$work/server.err" && break
    kill -0 "$pid" 2>/dev/null || fail "serve ended"
    sleep 0.1
done
grep -q "reports on port 80" "$work/server.err" || fail "serve never listened"
uid=$(id -u nobody)
grep -Eq "^Uid:\s+$uid\s+$uid\s+$uid\s+$uid$" "/proc/$pid/status" || fail "not running as nobody: $(grep Uid "/proc/$pid/status")"
# Of every capability only CAP_NET_BIND_SERVICE (bit 10) is left.
grep -Eq '^CapEff:\s+0+400$' "/proc/$pid/status" || fail "capabilities left: $(grep Cap "/proc/$pid/status")"
echo "ok: bound port 80, then runs as nobody with CAP_NET_BIND_SERVICE alone"
"$load" --port 80 --devices 1 --password pw --reports 3 --concurrency 1 > "$work/load.out" 2>&1
grep -q "code1=3 none=0" "$work/load.out" || fail "reports as nobody: $(cat "$work/load.out")"
echo "ok: it stores reports as nobody"
kill -TERM "$pid"
wait "$pid" || fail "SIGTERM gave exit status $?"
INNER
