#!/usr/bin/env bash
# Runs a cross-built Windows program under Wine:
#   wine-run.sh --prefix=DIR program.exe [arguments...]
# The prefix is 64-bit unless WINEARCH says win32 (wine32-run.sh, for the
# 32-bit build).
# The Wine prefix lives inside the build tree (DIR; WINEPREFIX in the
# environment wins) and is made on first use, with COM1 mapped to
# DIR/../com1-pty, the link that a serial test's pseudo-terminal gets.
# A Wine server is kept alive and warm, so that no test pays a Wine start
# and no Wine service process inherits a caller's pipe (test discovery at
# build time would otherwise wait for its time-out). Every run is bounded
# by VESTREL_WINE_TIMEOUT seconds (default 300). Exit codes pass through.
set -u
prefix=""
case "${1:-}" in
  --prefix=*) prefix="${1#--prefix=}"; shift ;;
esac
export WINEPREFIX="${WINEPREFIX:-$prefix}"
if [ -z "$WINEPREFIX" ] || [ $# -lt 1 ]; then
  echo "usage: wine-run.sh --prefix=DIR program.exe [arguments...]" >&2
  exit 2
fi
export WINEARCH="${WINEARCH:-win64}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
limit="${VESTREL_WINE_TIMEOUT:-300}"
here="$(cd "$(dirname "$0")" && pwd)"

quiet() { timeout 120 "$@" </dev/null >/dev/null 2>&1; }

# Made once, under a lock, by whichever run comes first.
mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$WINEPREFIX.lock"
flock 9
if [ ! -f "$WINEPREFIX/.vestrel-ready" ]; then
  "$here/wine-prefix.sh" "$WINEPREFIX" || { echo "wine-run.sh: cannot make the Wine prefix" >&2; exit 125; }
fi
# Starts a lingering server when none runs for this prefix (status 0), then
# one program so the service processes start here with no caller's pipes.
if quiet wineserver -p900; then
  quiet wine cmd /c exit
fi
flock -u 9
exec 9>&-

exec timeout -k 5 "$limit" wine "$@"
