#!/usr/bin/env bash
# Makes a Wine prefix for the tests: wine-prefix.sh DIR
# 64-bit (or WINEARCH=win32 for the 32-bit build), no crash dialog (a crashing program must end, not wait), and COM1
# mapped to DIR/../com1-pty: the one serial port the tests may open. A
# fresh prefix maps COM1 to /dev/ttyS0, which may be the machine's console;
# the mapping is changed before any program opens a port and is checked.
set -eu
export WINEPREFIX="$1"
export WINEARCH="${WINEARCH:-win64}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
quiet() { timeout 120 "$@" </dev/null >/dev/null 2>&1; }

# A prefix left half made: its server stops and leaves no folder behind.
if [ -d "$WINEPREFIX" ]; then
  quiet wineserver -k || true
  quiet wineserver -w || true
  "$(dirname "$0")/wine-server-cleanup.sh" "$WINEPREFIX"
fi
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
link="$(cd "$(dirname "$WINEPREFIX")" && pwd)/com1-pty"
quiet wineboot -i
quiet wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f
quiet wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$link" /f
# The device links are made when Wine starts: end this server, start anew.
quiet wineserver -w
quiet wineserver -p900 || true
quiet wine cmd /c exit
if [ "$(readlink "$WINEPREFIX/dosdevices/com1")" != "$link" ]; then
  echo "wine-prefix.sh: COM1 is not mapped to $link" >&2
  exit 1
fi
touch "$WINEPREFIX/.vestrel-ready"
