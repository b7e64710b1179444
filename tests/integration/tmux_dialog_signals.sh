#!/usr/bin/env bash
# Close requests from outside: SIGTERM, SIGHUP and an interrupt (Ctrl-C)
# end the dialog with 0 and restore the terminal; a fatal signal still
# kills the process, but the terminal is restored first; a terminal that
# goes away ends the dialog even when the hang-up signal is ignored.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/tmux_helpers.bash"

tmux_start ./no-gps-here

# No core files from the fatal cases.
tm send-keys -t main 'ulimit -c 0' Enter

# signal name, how it is sent, the exit code the shell sees
cases=(
    "TERM kill 0"
    "HUP kill 0"
    "INT key 0"
    "ABRT kill 134"
    "SEGV kill 139"
)
# A sanitizer takes the fatal signals for its own report; the dialog then
# leaves them to it, and those cases say nothing about the dialog.
sanitized=0
grep -aqE '__(tsan|asan)_init' "$VESTREL_BIN" && sanitized=1
for entry in "${cases[@]}"; do
    read -r name how code <<<"$entry"
    if [ "$code" != 0 ] && [ "$sanitized" = 1 ]; then
        echo "skipped: SIG$name, the binary is built with a sanitizer"
        continue
    fi
    launch main
    wait_dialog main
    wait_file "$work/main.pid" '^[0-9]+$'
    if [ "$how" = key ]; then
        tm send-keys -t main C-c
    else
        kill -s "$name" "$(cat "$work/main.pid")"
    fi
    expect_restored main "$code"
    pass "SIG$name ends the process with $code and restores the terminal"
done

# The window closes under a dialog that ignores SIGHUP (as under nohup):
# its terminal reports the hang-up, and the dialog ends instead of waiting
# or spinning on a dead terminal.
tm new-window -d -n doomed "cd '$work' && exec env TERM=xterm-256color sh -c \"echo \\\$\\\$ > doomed.pid; trap '' HUP; exec ./vestrel\""
wait_dialog doomed
wait_file "$work/doomed.pid" '^[0-9]+$'
tm kill-window -t doomed
wait_ended "$work/doomed.pid"
pass "a vanished terminal ends the dialog"
