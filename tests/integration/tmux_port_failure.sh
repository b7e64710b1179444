#!/usr/bin/env bash
# A GPS port that cannot be opened or configured: the dialog shows its one
# short message, and when the program ends standard error says which device
# was tried and why, and that the port line of settings.ini was cut short
# when it was. A port that opens and takes its settings afterwards leaves
# nothing to say.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/tmux_helpers.bash"

tmux_start ./no-gps-here
# Another window's terminal stands in for a receiver.
tm new-window -d -n receiver 'sleep 300'
receiver=$(tm display -p -t receiver '#{pane_tty}')

settings() { printf '# written by the test\n%s\n%s\ntester\nsecret\n30\n' "$1" "$2" > "$work/settings.ini"; }

# Start, the dialog's message, Exit: standard error goes to $work/main.err.
start_and_exit() {
    launch main "" "2>main.err"
    wait_dialog main
    tm send-keys -t main F2
    wait_screen main "$1"
    tm send-keys -t main F1
    expect_restored main 0
}

# what | port line | rate | dialog message | standard error, line by line
cases=(
    "cut-name|/dev/ttyUSB0|4800|Can't open GPS-port!|the GPS port \"/dev/ttyU\" (/dev/ttyU) could not be opened: No such file or directory
settings.ini names the port \"/dev/ttyUSB0\", longer than a port name holds, so only \"/dev/ttyU\" was tried; write \"ttyUSB0\" there instead"
    "cut-long-path|/dev/serial/by-id/usb-GNSS-if00|4800|Can't open GPS-port!|the GPS port \"/dev/seri\" (/dev/seri) could not be opened: No such file or directory
settings.ini names the port \"/dev/serial/by-id/usb-GNSS-if00\", longer than a port name holds, so only \"/dev/seri\" was tried; make a short link beside vestrel (ln -s /dev/serial/by-id/usb-GNSS-if00 gps0) and write \"./gps0\" there instead"
    "missing-device|ttyUSB7|4800|Can't open GPS-port!|the GPS port \"ttyUSB7\" (/dev/ttyUSB7) could not be opened: No such file or directory"
    "regular-file|./notes|4800|Can't open GPS-port!|the GPS port \"./notes\" ($work/./notes) could not be opened: it is a regular file, not a serial device"
    "unknown-rate|./gps|4801|Can't configure GPS-port!|the GPS port \"./gps\" ($work/./gps) could not be configured: 4801 is no baud rate a serial line takes here (4800, 9600, 19200, 38400, 57600, 115200, ...)"
)
: > "$work/notes"
ln -s "$receiver" "$work/gps"
for entry in "${cases[@]}"; do
    IFS='|' read -r -d '' name port rate message expected <<<"$entry" || true
    expected=${expected%$'\n'}
    settings "$port" "$rate"
    start_and_exit "$message"
    got=$(sed 's/^vestrel: //' "$work/main.err")
    [ "$got" = "$expected" ] || fail "$name: standard error held:
$(cat "$work/main.err")
expected:
$expected"
    [ "$(grep -c '^vestrel: ' "$work/main.err")" = "$(wc -l < "$work/main.err")" ] || fail "$name: a line without the program's name"
    pass "$name: \"$message\" in the dialog, the reason on standard error"
done

# A failed Start, then the port appears and the next Start opens it: what
# failed before is no longer the reason for anything.
rm "$work/gps"
settings ./gps 4800
launch main "" "2>main.err"
wait_dialog main
tm send-keys -t main F2
wait_screen main "Can't open GPS-port!"
ln -s "$receiver" "$work/gps"
tm send-keys -t main F2
wait_screen main 'Trying to get data from GPS'
tm send-keys -t main F1
expect_restored main 0
[ -s "$work/main.err" ] && fail "after a port that opened, standard error held: $(cat "$work/main.err")"
pass "a port that opens after a failed Start leaves standard error empty"
