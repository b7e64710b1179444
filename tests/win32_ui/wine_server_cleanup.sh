#!/usr/bin/env bash
# A Wine prefix made and removed the way the tests do it leaves no folder
# of its server behind (cmake/wine-server-cleanup.sh), and the folder of
# another prefix whose server still runs is kept. Runs with a TMPDIR of its
# own, so the check sees only its own servers.
set -u
here=$(cd "$(dirname "$0")" && pwd)
cleanup_script="$here/../../cmake/wine-server-cleanup.sh"
fail() { echo "FAIL $*" >&2; exit 1; }
command -v wine >/dev/null || fail "wine is not installed (deps.sh installs it)"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vestrel-wine-dirs.XXXXXX") || fail "no scratch folder"
export TMPDIR="$scratch/tmp" WINEARCH="${WINEARCH:-win64}" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
mkdir -p "$TMPDIR"
stop() { WINEPREFIX="$1" timeout 30 wineserver -k >/dev/null 2>&1; WINEPREFIX="$1" timeout 30 wineserver -w >/dev/null 2>&1; }
finish() {
  stop "$scratch/kept"
  stop "$scratch/gone"
  rm -rf "$scratch"
}
trap finish EXIT

# Where a server of a prefix keeps its socket, as Wine chose it.
server_dirs() {
  local id
  id=$(printf 'server-%x-%x' $(stat -c '%d %i' "$1"))
  find "$TMPDIR" /run/user/"$(id -u)"/wine -mindepth 1 -maxdepth 2 -name "$id" 2>/dev/null
}

for name in kept gone; do
  WINEPREFIX="$scratch/$name" timeout 180 wine cmd /c exit </dev/null >/dev/null 2>&1 ||
    fail "wine cannot start in a fresh prefix"
done
kept_dirs=$(server_dirs "$scratch/kept")
[ -n "$kept_dirs" ] || fail "no server folder found for a running prefix (in $TMPDIR or /run/user)"
[ -n "$(server_dirs "$scratch/gone")" ] || fail "no server folder found for the second prefix"

stop "$scratch/gone"
bash "$cleanup_script" "$scratch/gone"
[ -z "$(server_dirs "$scratch/gone")" ] || fail "the stopped server's folder is still there: $(server_dirs "$scratch/gone")"
[ -z "$(find "$TMPDIR" -mindepth 1 -maxdepth 1 -name 'wine-*' ! -path "$(dirname "$kept_dirs")" 2>/dev/null)" ] ||
  fail "a wine-* folder of the removed prefix is left in $TMPDIR: $(ls -a "$TMPDIR")"
echo "ok   a stopped server's folder goes with its prefix"
[ "$(server_dirs "$scratch/kept")" = "$kept_dirs" ] || fail "the running server's folder was touched"
WINEPREFIX="$scratch/kept" timeout 60 wine cmd /c exit </dev/null >/dev/null 2>&1 ||
  fail "the running server no longer answers"
echo "ok   another prefix's running server keeps its folder"
echo passed
