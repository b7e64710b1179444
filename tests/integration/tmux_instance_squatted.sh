#!/usr/bin/env bash
# Another user holds the single-instance name: a process of another uid
# binds the abstract socket "vestrel-<uid>" (listening on it, or not). The
# launch is not stopped: the dialog opens, its socket lives in the user's
# runtime directory, and a second launch still hands over to it.
#
# The other user needs a second uid in the test's namespace: as root that
# is nobody (65534), in a network namespace of the test's own. Other users
# cannot have one without a set-uid helper; for them the test is skipped
# (exit 77).
here=$(cd "$(dirname "$0")" && pwd)
PATH=$PATH:/usr/sbin:/sbin
if [ "$(id -u)" -ne 0 ] || ! setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
    echo "skipped: a second uid needs root (run the tests as root to include this one)"
    exit 77
fi
tmux_namespace=(unshare -n)
other=65534
. "$here/tmux_helpers.bash"

tmux_start ./no-gps-here
# The uid as vestrel sees it, inside the namespace.
tm send-keys -t main "id -u > uid" Enter
wait_file "$work/uid" '^[0-9]+$'
uid=$(cat "$work/uid")
mkdir -m 700 "$work/runtime"
# The other user's process: binds the name, listens on it if asked, says so
# and waits. (No single quotes in it: it goes through sh in quotes.)
squat='socket(my $s, AF_UNIX, SOCK_STREAM, 0) or die "socket: $!";
bind($s, pack_sockaddr_un("\0vestrel-$ARGV[0]")) or die "bind: $!";
if ($ARGV[1] eq "listen") { listen($s, 8) or die "listen: $!"; }
$| = 1; print "held by uid $<\n"; sleep 600;'

for mode in listen bind; do
    tm new-window -d -n squatter "setpriv --reuid=$other --regid=$other --clear-groups perl -MSocket -e '$squat' $uid $mode 2>&1; sleep 600"
    wait_screen squatter "^held by uid $other\$"

    launch main "env XDG_RUNTIME_DIR=$work/runtime"
    wait_dialog main
    [ -S "$work/runtime/vestrel.sock" ] || fail "$mode: no instance socket in the runtime directory"
    pass "$mode: a name held by uid $other does not stop the launch"

    tm pipe-pane -t main -o "cat >> '$work/main.output'"
    new_shell second
    launch second "env XDG_RUNTIME_DIR=$work/runtime"
    wait_file "$work/second.exit" '^EXIT='
    grep -qx 'EXIT=0' "$work/second.exit" || fail "$mode: second launch: $(cat "$work/second.exit")"
    wait_file "$work/main.output" $'\e\\[\\?5h'
    tm pipe-pane -t main
    rm -f "$work/main.output"
    [ -f "$work/main.exit" ] && fail "$mode: the first instance ended"
    pass "$mode: a second launch hands over to the first, which flashes"

    tm send-keys -t main F1
    expect_restored main 0
    tm kill-window -t second
    tm kill-window -t squatter
done
