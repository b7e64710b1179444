#!/usr/bin/env bash
# The Windows program end to end under Wine on a private X server: the
# simulated GPS on a pseudo-terminal mapped to COM1, the report server on
# 127.0.0.1:80, both inside a private network namespace with Wine, and
# dialog_driver.exe working the dialog. Checks the server's record of the
# request, the exit code a Linux caller sees for a dialog that cannot be set
# up, and writes a screenshot of the dialog after a report.
#
#   VESTREL_ZIP        the package (vestrel-VERSION-win64.zip): the program
#                      runs as unpacked from it
#   VESTREL_NOBAR_EXE, VESTREL_DRIVER_EXE
#                      vestrel.exe without its soft-key bar, and
#                      dialog_driver.exe
#   VESTREL_WORK       where the working folder is made
#   VESTREL_TOOLS      the Linux build's tools (vestrel_sim_gps,
#                      vestrel_test_server); without them the test is
#                      skipped (exit 77)
#   VESTREL_SCREENSHOT where the PNG goes (default: VESTREL_WORK/windows-dialog.png)
set -u
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
: "${VESTREL_ZIP:?}" "${VESTREL_NOBAR_EXE:?}" "${VESTREL_DRIVER_EXE:?}" "${VESTREL_WORK:?}"
: "${VESTREL_TOOLS:?VESTREL_TOOLS must name the Linux tools directory}"
PATH=$PATH:/usr/sbin:/sbin

latitude=59.9386
longitude=30.3141
desktop=800x600

fail() { echo "FAIL $*" >&2; exit 1; }

if [ -z "${VESTREL_IN_NAMESPACE:-}" ]; then
    for tool in vestrel_sim_gps vestrel_test_server; do
        if [ ! -x "$VESTREL_TOOLS/$tool" ]; then
            echo "skipped: $VESTREL_TOOLS/$tool is missing (build the Linux tools first)" >&2
            exit 77
        fi
    done
    [ -f "$VESTREL_ZIP" ] || fail "no package $VESTREL_ZIP (the windows_package test makes it)"
    for program in wine wineserver winepath Xvfb import; do
        command -v "$program" >/dev/null || fail "$program is not installed (deps.sh installs it)"
    done
    # Wine opens its sockets in its server, so Wine, the X server and the
    # report server all run inside the one namespace.
    exec sh "$repo/tests/integration/in_namespace.sh" bash "$0" "$@"
fi

. "$here/wine_desktop.bash"
wine_desktop_start "$VESTREL_WORK/dialog-e2e" "$desktop"

# ---- The receiver on COM1 -----------------------------------------------------
"$VESTREL_TOOLS/vestrel_sim_gps" --link "$work/gps0" --lat "$latitude" --lon "$longitude" >"$work/gps.log" 2>&1 &
pids+=($!)
wait_file "$work/gps.log" '-> /dev/pts/[0-9]+' 100
pty=$(grep -Eo '/dev/pts/[0-9]+' "$work/gps.log" | head -n 1)
reg_add 'HKLM\Software\Wine\Ports' /v COM1 /d "$pty" || fail "COM1 mapping (see $work/wine.log)"
quiet wineserver -w
# The mapping takes effect at the next start. Nothing opens COM1 until it
# names the receiver (a fresh prefix maps it to the machine's console).
quiet wine cmd /c exit
[ "$(readlink "$WINEPREFIX/dosdevices/com1")" = "$pty" ] ||
    fail "COM1 is not mapped to $pty: $(readlink "$WINEPREFIX/dosdevices/com1")"
echo "ok   COM1 is $pty"

# ---- The report server -----------------------------------------------------
ip link set lo up || fail "loopback"
"$VESTREL_TOOLS/vestrel_test_server" --listen 127.0.0.1:80 --user tester:secret \
    --record "$work/requests" >"$work/server.log" 2>&1 &
server=$!
pids+=($server)
wait_file "$work/server.log" 'listening on 127\.0\.0\.1:80' 100

# ---- The programs, each beside its settings.ini ------------------------------
# The program as a user gets it: the package's folder, unpacked, and its
# example settings.ini filled in as its comments say (the five value lines
# uncommented and set; every comment stays).
mkdir -p "$work/unpacked" && (cd "$work/unpacked" && cmake -E tar xf "$VESTREL_ZIP") || fail "cannot unpack $VESTREL_ZIP"
mv "$work/unpacked/$(basename "$VESTREL_ZIP" .zip)" "$work/main" || fail "no folder $(basename "$VESTREL_ZIP" .zip) in the package"
sed -i -e 's/^#COM3:\r$/COM1:\r/' -e 's/^#4800\r$/4800\r/' -e 's/^#mylogin\r$/tester\r/' \
    -e 's/^#my password\r$/secret\r/' -e 's/^#60\r$/30\r/' "$work/main/settings.ini" ||
    fail "the package has no example settings.ini"
[ "$(grep -cv '^#' "$work/main/settings.ini")" -eq 5 ] || fail "the example settings.ini lacks its five value lines"
mkdir -p "$work/noport" "$work/nobar" "$work/ask"
cp "$work/main/vestrel.exe" "$work/noport/vestrel.exe"
printf 'NOSUCH:\n4800\ntester\nsecret\n30\n' >"$work/noport/settings.ini"
cp "$VESTREL_NOBAR_EXE" "$work/nobar/vestrel.exe"

# What the driver asks for while it runs.
serve_requests() {
    local step
    for ((step = 0; step < 6000; ++step)); do
        if [ -e "$work/ask/screenshot" ] && [ ! -e "$work/ask/screenshot.done" ]; then
            import -window root -crop "$desktop+0+0" +repage "$work/windows-dialog.png" &&
                touch "$work/ask/screenshot.done"
        fi
        if [ -e "$work/ask/stop-server" ] && [ ! -e "$work/ask/stop-server.done" ]; then
            kill "$server" && touch "$work/ask/stop-server.done"
        fi
        sleep 0.1
    done
}
serve_requests &
pids+=($!)

# ---- The driver --------------------------------------------------------------
timeout -k 10 600 wine "$VESTREL_DRIVER_EXE" "$(winepath -w "$work" 2>/dev/null)" \
    "$latitude" "$longitude" </dev/null 2>"$work/driver.err" | tr -d '\r' | tee "$work/driver.log"
driver=${PIPESTATUS[0]}
[ "$driver" -eq 0 ] || fail "the driver found $driver fault(s) (exit $driver); logs in $work"

# The server received exactly the request the log's line describes.
read -r lon lat speed < <(sed -n 's/^coordinates: //p' "$work/driver.log")
body="v=1.1&l=tester&p=secret&lat=$lat&lon=$lon&s=$speed"
expected=$(printf 'POST http://localhost/soft/vestrel/Receiver.php HTTP/1.0\nAccept: text/html\nContent-Type: application/x-www-form-urlencoded\nContent-Length: %d\n\n%s' "${#body}" "$body")
[ "$(cat "$work/requests")" = "$expected" ] || fail "the request was not as expected: $(cat "$work/requests")"
echo "ok   the server received exactly the expected request"

# A Linux caller sees -1 as 255.
timeout 120 wine "$work/nobar/vestrel.exe" </dev/null >/dev/null 2>&1
code=$?
[ "$code" -eq 255 ] || fail "a dialog that cannot be set up gave exit code $code, not 255"
echo "ok   a dialog that cannot be set up gives 255 to a Linux caller"

screenshot=${VESTREL_SCREENSHOT:-$VESTREL_WORK/windows-dialog.png}
cp "$work/windows-dialog.png" "$screenshot" || fail "cannot write $screenshot"
passed=1
echo "passed; screenshot $screenshot"
