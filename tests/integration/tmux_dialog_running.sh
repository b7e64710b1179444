#!/usr/bin/env bash
# The terminal dialog while it reports: the GPS port is a pseudo-terminal
# that opens but stays silent, so Start stays greyed. Clicks on the soft
# keys, a second launch that hands over to this one, and Exit by a click.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/tmux_helpers.bash"

tmux_start ./gps
# Another window's terminal stands in for the receiver.
tm new-window -d -n receiver 'sleep 300'
ln -s "$(tm display -p -t receiver '#{pane_tty}')" "$work/gps"

launch main
wait_dialog main
wait_file "$work/main.pid" '^[0-9]+$'
threads() { own_threads "$(cat "$work/main.pid")"; }
[ "$(threads)" = 1 ] || fail "before Start the dialog runs on $(threads) threads, not 1"

# A click on the Start label: pressed and released on it, in the SGR mouse
# reports of TERM=xterm-256color (columns and rows count from 1).
click() { tm send-keys -t main -l $'\e[<0;'"$1"';24M'$'\e[<0;'"$1"';24m'; }
click 76
wait_screen main '\[F2\] \(Start\) *$'
wait_screen main 'Trying to get data from GPS'
[ "$(screen_line main 3)" = "│Trying to get data from GPS...$(printf '%*s' 48 '')│" ] || fail "log after Start"
screen_line main 4 | grep -q '^│ *│$' || fail "only the start message belongs in the log"
pass "a click on Start starts reporting; Start shows greyed as (Start)"
# The user-interface, report and reader threads, and nothing that listens
# for later launches.
for ((step = 0; step < wait_steps; ++step)); do [ "$(threads)" = 3 ] && break; sleep 0.1; done
[ "$(threads)" = 3 ] || fail "reporting runs on $(threads) threads, not 3"
pass "once reporting, the process has three threads"

# A press on Exit released elsewhere is no click, nor is a press elsewhere
# released on Exit, and a click on the About box is no soft key: the
# dialog stays (checked below, once the second launch has been answered).
tm send-keys -t main -l $'\e[<0;3;24M\e[<0;40;24m'
tm send-keys -t main -l $'\e[<0;40;24M\e[<0;3;24m'
tm send-keys -t main -l $'\e[<0;30;20M\e[<0;30;20m'

# A second launch in the same namespace hands over and exits with 0 at
# once; the running dialog flashes (xterm's flash is reverse video, ESC [?5h)
# and goes on.
tm pipe-pane -t main -o "cat >> '$work/main.output'"
new_shell second
launch second
wait_file "$work/second.exit" '^EXIT='
grep -qx 'EXIT=0' "$work/second.exit" || fail "second launch: $(cat "$work/second.exit")"
wait_file "$work/main.output" $'\e\\[\\?5h'
tm pipe-pane -t main
[ -f "$work/main.exit" ] && fail "the first instance ended"
wait_screen main '\[F2\] \(Start\) *$'
pass "a second launch exits with 0, the running dialog flashes and stays"

# A click on Exit ends the dialog with 0 and gives the terminal back.
click 3
expect_restored main 0
pass "a click on Exit exits with 0 and restores the terminal"
