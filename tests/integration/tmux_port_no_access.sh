#!/usr/bin/env bash
# A GPS port that the user may not open: "Can't open GPS-port!" in the
# dialog, and on standard error at the end the device, the system's reason
# and the group that may open it.
#
# The user must be one that the device's permissions keep out: as root that
# is nobody (65534), against a terminal that root owns. Other users cannot
# have a second uid without a set-uid helper; for them the test is skipped
# (exit 77).
here=$(cd "$(dirname "$0")" && pwd)
PATH=$PATH:/usr/sbin:/sbin
if [ "$(id -u)" -ne 0 ] || ! setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
    echo "skipped: a user whom the device keeps out needs a second uid, which needs root"
    exit 77
fi
tmux_namespace=(unshare -n)
. "$here/tmux_helpers.bash"

tmux_start ./gps
tm new-window -d -n receiver 'sleep 300'
receiver=$(tm display -p -t receiver '#{pane_tty}')
ln -s "$receiver" "$work/gps"
# nobody writes its pid and exit code there too.
chmod 1777 "$work"
chmod 644 "$work/settings.ini"
group=$(stat -c %G "$receiver")
[ "$(stat -c %u "$receiver")" = 0 ] && [ "$(( 0$(stat -c %a "$receiver") % 10 ))" -lt 6 ] \
    || fail "the receiver's terminal $receiver is not root's alone: $(ls -l "$receiver")"

launch main "env XDG_RUNTIME_DIR=$work setpriv --reuid=65534 --regid=65534 --clear-groups" "2>main.err"
wait_dialog main
tm send-keys -t main F2
wait_screen main "Can't open GPS-port!"
tm send-keys -t main F1
expect_restored main 0
expected="vestrel: the GPS port \"./gps\" ($work/./gps) could not be opened: Permission denied (it may be opened by the members of group \"$group\")"
[ "$(cat "$work/main.err")" = "$expected" ] || fail "standard error held:
$(cat "$work/main.err")
expected:
$expected"
pass "a port the user may not open: the device, the system's reason and its group on standard error"
