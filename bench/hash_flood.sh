#!/usr/bin/env bash
# Many addresses guessing passwords against one vestrel-server serve: ATTACKERS
# wrong-password reports kept in flight (one per source address: IPv4
# 127.x.y.z and IPv6 addresses in /64s of their own, alternately), the
# guesses going round GUESSED logins; after SETTLE seconds, the first reports
# of devices, one at a time: one whose login no one guesses (i0, i1, ...)
# then one whose login is guessed (g0, g1, ...). Prints each device's answer
# and its time, what the flood got, and the server's resident memory (peak
# and at the end).
#
#   bench/hash_flood.sh [BUILD_DIR] [SERVER]   (default: build-bench, built
#                        Release; SERVER: another vestrel-server to measure)
#   environment: ATTACKERS (15000) GUESSED (10) PROBES (5) SETTLE (10)
#
# Runs in a user and network namespace of its own (unshare -rn), where the
# IPv6 range 2001:db8::/32 is made local on lo: nothing leaves the machine.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-bench}
server=${2:-$build/server/vestrel-server}
attackers=${ATTACKERS:-15000}
guessed=${GUESSED:-10}
probes=${PROBES:-5}
settle=${SETTLE:-10}

if [ "${HASH_FLOOD_INSIDE:-}" != 1 ]; then
  if [ -z "${2:-}" ]; then
    cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" -j"$(nproc)" --target vestrel-server hash_flood >/dev/null
  else
    cmake --build "$build" -j"$(nproc)" --target hash_flood >/dev/null
  fi
  exec env HASH_FLOOD_INSIDE=1 unshare -rn "$0" "$build" "$server"
fi

ip link set lo up
ip -6 route add local 2001:db8::/32 dev lo
ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d "${TMPDIR:-/tmp}/vestrel-flood.XXXXXX")
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
db=$work/flood.db
password=device-pw
for login in $(seq -f 'i%g' 0 $((probes - 1))) $(seq -f 'g%g' 0 $((guessed - 1))); do
  printf '%s\n' "$password" | "$server" account add "$login" --password-stdin --db "$db" >/dev/null
done
"$server" serve --listen '[::]:0' --web none --run-as root --db "$db" >/dev/null 2>"$work/err" &
pid=$!
for _ in $(seq 100); do grep -q 'reports on port' "$work/err" && break; sleep 0.1; done
port=$(sed -n 's/.*reports on port \([0-9]*\).*/\1/p' "$work/err")
idle=$(awk '/^VmRSS/ {print int($2 / 1024)}' "/proc/$pid/status")
echo "server: $("$server" --version 2>/dev/null || echo "$server"), $(nproc) cores, idle RSS $idle MiB"
"$build/bench/hash_flood" --port "$port" --attackers "$attackers" --guessed "$guessed" --probes "$probes" \
  --settle "$settle" --password "$password"
awk '/^VmHWM|^VmRSS/ {printf "server %s %d MiB\n", $1, $2 / 1024}' "/proc/$pid/status"
