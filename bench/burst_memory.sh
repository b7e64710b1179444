#!/usr/bin/env bash
# Memory of a vestrel-server serve after cold bursts of first reports: BURSTS
# bursts of DEVICES reports at once, each from a device not seen before (its
# first report pays the full Argon2id verification). Prints the server's
# resident memory idle, at each burst's end, and every second for 10 s after.
#
#   bench/burst_memory.sh [BUILD_DIR] [SERVER]   (default: build-bench, built
#                          Release; SERVER: another vestrel-server to measure)
#   environment: DEVICES (10000) BURSTS (2)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-bench}
server=${2:-$build/server/vestrel-server}
devices=${DEVICES:-10000}
bursts=${BURSTS:-2}
if [ -z "${2:-}" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target vestrel-server report_load >/dev/null
else
  cmake --build "$build" -j"$(nproc)" --target report_load >/dev/null
fi
ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d "${TMPDIR:-/tmp}/vestrel-burst.XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
db=$work/burst.db
password=burst-pw
printf '%s\n' "$password" | "$server" account add dev0 --password-stdin --db "$db" >/dev/null
# One hash, its row copied to every other login: each first report still
# verifies it in full (as bench/server_load.sh does).
/usr/bin/python3 - "$db" $((devices * bursts)) <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("INSERT INTO accounts (login, password_hash, locked, created_ms)"
           " SELECT 'dev' || n.i, a.password_hash, 0, a.created_ms FROM accounts a,"
           " (WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ?) SELECT i FROM k) n"
           " WHERE a.login = 'dev0'", (int(sys.argv[2]) - 1,))
db.commit()
PY
"$server" serve --listen 127.0.0.1:0 --web none --run-as root --db "$db" >/dev/null 2>"$work/err" &
pid=$!
for _ in $(seq 100); do grep -q 'reports on port' "$work/err" && break; sleep 0.1; done
port=$(sed -n 's/.*reports on port \([0-9]*\).*/\1/p' "$work/err")
rss() { awk '/^VmRSS/ {print int($2 / 1024)}' "/proc/$pid/status"; }
echo "server: $server, $(nproc) cores; idle RSS $(rss) MiB"
for ((b = 0; b < bursts; ++b)); do
  "$build/bench/report_load" --port "$port" --devices "$devices" --first $((b * devices)) --password "$password" \
    --concurrency "$devices" --reports "$devices" --timeout-ms 600000 --threads 4 | sed "s/^/burst $b: /"
  line="burst $b: RSS at its end $(rss) MiB, then each second:"
  for _ in $(seq 10); do sleep 1; line="$line $(rss)"; done
  echo "$line"
done
awk '/^VmHWM/ {printf "server VmHWM %d MiB\n", $2 / 1024}' "/proc/$pid/status"
