#!/usr/bin/env bash
# Runs the dialog layer test (the program named by $1, with its arguments)
# under Wine on a private X server with a fresh prefix of its own.
set -u
here=$(cd "$(dirname "$0")" && pwd)
: "${VESTREL_WORK:?VESTREL_WORK must name where the working folder is made}"
fail() { echo "FAIL $*" >&2; exit 1; }
for program in wine wineserver Xvfb; do
    command -v "$program" >/dev/null || fail "$program is not installed (deps.sh installs it)"
done
. "$here/wine_desktop.bash"
wine_desktop_start "$VESTREL_WORK/dialog-layer" 800x600
timeout -k 10 300 wine "$@" </dev/null
code=$?
[ "$code" -eq 0 ] && passed=1
exit "$code"
