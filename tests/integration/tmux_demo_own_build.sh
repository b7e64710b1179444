#!/usr/bin/env bash
# demo.sh's own build path (no VESTREL_BUILD), after a user configured
# builds of this clone for a real server: the demo still builds programs
# for its own server and reports to it. Its tree (VESTREL_DEMO_BUILD, here
# the test's own) is even configured for the real server beforehand, as
# a user's earlier `cmake -D...` there would leave it. A tree built for
# another server, handed over with VESTREL_BUILD, is refused.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/tmux_helpers.bash"
source_dir=$(cd "$here/../.." && pwd)
long_wait=3000   # of 0.1 s: the build and the first report cycle

wait_long() {
    local step
    for ((step = 0; step < long_wait; ++step)); do
        screen "$1" | grep -Eq -- "$2" && return 0
        [ -f "$work/$1.exit" ] && break
        sleep 0.1
    done
    screen "$1" | grep -Eq -- "$2" || fail "window $1 never showed /$2/"
}

tmux_start ./unused
# A user build for a real server, and the demo's tree set up the same way.
for tree in user-build demo-build; do
    cmake -S "$source_dir" -B "$work/$tree" -DVESTREL_REPORT_HOST=reports.example.org -DVESTREL_REPORT_PORT=8080 \
        -DVESTREL_TESTS=OFF >"$work/$tree.log" 2>&1 || fail "configuring $tree: $(tail -5 "$work/$tree.log")"
done

# Handed a tree built for another server, the demo stops before anything starts.
tm send-keys -t main "clear; VESTREL_BUILD='$work/user-build' '$source_dir/demo.sh'; echo EXIT=\$? > main.exit" Enter
wait_file "$work/main.exit" '^EXIT='
grep -qx 'EXIT=1' "$work/main.exit" || fail "demo on a tree for another server: $(cat "$work/main.exit")"
tm capture-pane -p -J -t main | grep -q 'reports to "reports.example.org:8080", not to the demo' || fail "no clear message for a tree for another server"
pass "a tree built for another server is refused"

rm -f "$work/main.exit"
tm send-keys -t main "clear; env -u VESTREL_BUILD VESTREL_DEMO_BUILD='$work/demo-build' '$source_dir/demo.sh'; echo EXIT=\$? > main.exit" Enter
wait_long main 'Exit \[F1\]'
grep -q '^VESTREL_REPORT_HOST:STRING=localhost$' "$work/demo-build/CMakeCache.txt" || fail "the demo's tree kept another host"
[ -x "$work/demo-build/vestrel" ] || fail "the demo did not build in its own tree"
tm send-keys -t main F2
wait_long main 'Sent successfully\.'
# The pane reads the stored report back once the log line is in.
wait_long main 'stored: lat [0-9.]+ lon [0-9.]+ speed'
pass "the server's pane shows the report as stored"
tm send-keys -t main F1
wait_file "$work/main.exit" '^EXIT='
grep -qx 'EXIT=0' "$work/main.exit" || fail "demo after F1: $(cat "$work/main.exit")"
pass "the demo builds for its own server and reports to it, whatever the user's builds say"
