#!/usr/bin/env bash
# Close requests from outside: SIGTERM, SIGHUP and an interrupt (Ctrl-C)
# end the dialog with 0 and restore the terminal; before the dialog is up
# they end the program at once, by that signal, the terminal restored; a
# fatal signal still kills the process, but the terminal is restored
# first; a terminal that goes away ends the dialog even when the hang-up
# signal is ignored.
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

# Before the dialog is up: a preloaded library holds the set-up for a
# minute at the open of settings.ini, after the terminal has been taken.
# A close signal cannot wait for the set-up to finish: it ends the program
# at once, as the signal does by default, and the terminal is restored.
hold="${VESTREL_BUILD:?}/tests/libvestrel_hold_settings.so"
[ -f "$hold" ] || fail "$hold is not built"
for entry in "TERM kill 143" "HUP kill 129" "INT key 130"; do
    read -r name how code <<<"$entry"
    rm -f "$work/settings.ini.held"
    launch main "env LD_PRELOAD=$hold ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
    wait_file "$work/main.pid" '^[0-9]+$'
    for ((step = 0; step < wait_steps; ++step)); do
        [ -e "$work/settings.ini.held" ] && break
        sleep 0.1
    done
    [ -e "$work/settings.ini.held" ] || fail "SIG$name: the set-up never reached settings.ini"
    [ "$(tm display -p -t main '#{alternate_on}')" = 1 ] || fail "SIG$name: the terminal was not taken yet"
    if [ "$how" = key ]; then
        tm send-keys -t main C-c
        # The shell drops the rest of a command line whose command an
        # interrupt ended, as it should: the exit code and modes come after.
        wait_ended "$work/main.pid"
        wait_screen main '^\$ *$'
        tm send-keys -t main "echo EXIT=\$? > main.exit; stty -g > main.modes-after" Enter
    else
        kill -s "$name" "$(cat "$work/main.pid")"
    fi
    expect_restored main "$code"
    pass "SIG$name while the settings load ends the process at once ($code), terminal restored"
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
