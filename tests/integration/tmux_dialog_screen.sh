#!/usr/bin/env bash
# The terminal dialog from start to Exit, with a GPS port that does not
# exist: what the screen shows, Back and other keys, Start and the port's
# failure, a resize, and Exit restoring the terminal.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/tmux_helpers.bash"

tmux_start ./nogps
launch main
wait_dialog main

# The first screen: caption, log box, About box, the two soft keys.
[ "$(screen_line main 1)" = " Vestrel" ] || fail "caption line"
screen_line main 2 | grep -q '^┌─*┐$' || fail "log box top"
screen_line main 3 | grep -q '^│ *│$' || fail "log box should be empty"
screen main | grep -q '┌─ About ─*┐' || fail "About box title"
screen main | grep -q '│ Vestrel v1.3  *│' || fail "About box version line"
screen main | grep -q '│ GPS position reporter by the Vestrel developers │' || fail "About box credits"
screen main | grep -q '│ https://vestrel.example.org  *│' || fail "About box address"
bar main | grep -Eq '^ Exit \[F1\] +\[F2\]  Start *$' || fail "soft-key bar at start"
pass "first screen"

# Back and a key with no meaning leave the dialog open and unchanged; the
# Start that follows shows the dialog still takes keys.
tm send-keys -t main Escape
tm send-keys -t main q

# Start: the log shows the attempt and the failure, and Start is enabled
# again (no brackets) because the port could not be opened.
tm send-keys -t main F2
wait_screen main "Can't open GPS-port!"
[ "$(screen_line main 3)" = "│Trying to get data from GPS...$(printf '%*s' 48 '')│" ] || fail "first log line"
[ "$(screen_line main 4)" = "│Can't open GPS-port!$(printf '%*s' 58 '')│" ] || fail "second log line"
wait_screen main '\[F2\]  Start *$'  # enabled again once the port has failed
[ -f "$work/main.exit" ] && fail "the dialog ended before Exit"
pass "Esc and q ignored, Start shows the port failure and re-enables Start"

# A larger terminal: everything is laid out again to the new size, the log kept.
tm resize-window -t main -x 100 -y 30
wait_screen main '^ Exit \[F1\] {60,}\[F2\]  Start *$'
screen_line main 30 | grep -Eq '^ Exit \[F1\]' || fail "bar not on the last line"
screen main | grep -q "^│Can't open GPS-port! *│$" || fail "log lost on resize"
screen main | grep -q '^ *└─*┘ *$' || fail "About box lost on resize"
[ "$(screen main | grep -c '^│.*│$')" -ge 20 ] || fail "log box did not grow"
pass "resize redraws"

# A terminal too small for the log: its last line shows, cut at the box's
# edge, and the key hints make room for the labels.
tm resize-window -t main -x 16 -y 10
wait_screen main '^ Exit +Start *$'
[ "$(screen_line main 3)" = "│Can't open GPS│" ] || fail "small log box: $(screen_line main 3)"
screen_line main 10 | grep -Eq "^ Exit +Start *$" || fail "small soft-key bar: $(screen_line main 10)"
tm resize-window -t main -x 80 -y 24
wait_screen main '^ Exit \[F1\] {50,60}\[F2\]  Start *$'
pass "a small terminal shows the log's last line, cut"

# After the failure a second Start begins again: the log is cleared, and
# with the port there now (another window's terminal, silent) it opens and
# Start stays greyed.
new_shell receiver
ln -s "$(tm display -p -t receiver '#{pane_tty}')" "$work/nogps"
tm send-keys -t main F2
wait_screen main '\[F2\] \(Start\) *$'
[ "$(screen_line main 3)" = "│Trying to get data from GPS...$(printf '%*s' 48 '')│" ] || fail "log after the second Start"
screen_line main 4 | grep -q '^│ *│$' || fail "the log was not cleared by the second Start"
pass "a second Start after the failure clears the log and opens the port"

# Exit: code 0, and the shell gets its terminal back as it was.
tm send-keys -t main F1
expect_restored main 0
pass "F1 exits with 0 and restores the terminal"

# In a locale without UTF-8 the dialog still draws its lines: with the
# terminal's line-drawing set (tmux marks those cells with SO ... SI).
for entry in "C|env LC_ALL=C" "POSIX|env LC_ALL=POSIX" "none|env -u LC_ALL -u LANG -u LC_CTYPE"; do
    IFS='|' read -r name prefix <<<"$entry"
    launch main "$prefix"
    wait_dialog main
    tm capture-pane -e -p -t main | sed -n 2p | grep -q $'\016lq\{70,\}k' || fail "locale $name: log box top not drawn with lines"
    tm capture-pane -e -p -t main | sed -n 3p | grep -q $'\016x$' || fail "locale $name: log box side not drawn with lines"
    screen main | grep -q 'GPS position reporter by the Vestrel developers' || fail "locale $name: About text"
    tm send-keys -t main F1
    expect_restored main 0
    pass "locale $name: the boxes are drawn with the terminal's line characters"
done
