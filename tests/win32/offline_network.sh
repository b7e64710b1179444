#!/usr/bin/env bash
# Runs a data-connection test in a private network namespace:
#   offline_network.sh wine-run.sh --prefix=DIR program.exe [arguments]
# Inside, loopback is up, and a veth pair: v1 up without an address, v0
# with an IPv4 address but down until the test asks for it by creating the
# file named in VESTREL_ADAPTER_SIGNAL. The only name server is one on
# 127.0.0.1 that takes every query (appended to the file named in
# VESTREL_NAME_QUERIES) and never answers. Wine answers adapter queries from
# its server's namespace, so the test gets a prefix and a server of its own
# (DIR-offline), started inside and stopped at the end.
set -u
PATH=$PATH:/usr/sbin:/sbin
source "$(dirname "$0")/win32_harness.bash"
if only_listing "$@"; then
  "$@"
  exit $?
fi
prefix="$(runner_prefix "$@")"
offline="$prefix-offline"
runner="$1"
shift 2  # wine-run.sh --prefix=DIR
# Made (outside, once) like every test prefix; its server must not stay
# outside the namespace.
WINEPREFIX="$offline" "$runner" cmd /c exit || exit 1
WINEPREFIX="$offline" timeout 30 wineserver -k 2>/dev/null
WINEPREFIX="$offline" timeout 30 wineserver -w 2>/dev/null
if ! unshare -rn true 2>/dev/null; then
  echo "offline_network.sh: 'unshare -rn' is not permitted here" >&2
  exit 1
fi
signal="$(mktemp -u /tmp/vestrel-adapter-XXXXXX)"
names="$(mktemp -d /tmp/vestrel-names-XXXXXX)" || exit 1
printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:1\n' >"$names/resolv.conf"
export WINEPREFIX="$offline" VESTREL_ADAPTER_SIGNAL="$signal" VESTREL_NAME_QUERIES="$names/queries" names runner
unshare -rnm bash -c '
  set -u
  ip link set lo up &&
  ip link add v0 type veth peer name v1 &&
  ip addr add 10.77.0.1/24 dev v0 &&
  ip link set v1 up &&
  mount --bind "$names/resolv.conf" /etc/resolv.conf ||
    { echo "offline_network.sh: cannot set up the namespace" >&2; exit 1; }
  socat -u UDP-RECV:53,bind=127.0.0.1 OPEN:"$VESTREL_NAME_QUERIES",creat,append </dev/null >/dev/null 2>&1 &
  silent=$!
  for i in $(seq 1 100); do
    [ -n "$(ss -Hlun "sport = :53" 2>/dev/null)" ] && break
    sleep 0.1
  done
  ( for i in $(seq 1 1200); do
      if [ -e "$VESTREL_ADAPTER_SIGNAL" ]; then ip link set v0 up; exit 0; fi
      sleep 0.1
    done ) </dev/null >/dev/null 2>&1 &
  watcher=$!
  "$runner" "$@"
  status=$?
  kill $watcher $silent 2>/dev/null
  wait $watcher $silent 2>/dev/null
  timeout 30 wineserver -k 2>/dev/null
  timeout 30 wineserver -w 2>/dev/null
  exit $status
' offline_network "$@"
status=$?
rm -f "$signal"
rm -rf "$names"
exit $status
