#!/usr/bin/env bash
# demo.sh on the programs of this build, under tmux, as root of a private
# namespace (so it takes its root path and binds 127.0.0.1:80 there):
# - with port 80 held by another server it stops with a clear message
#   before the dialog opens, and posts nothing;
# - with port 80 free the dialog opens, the demo's password stands on no
#   process's command line, and settings.ini has mode 600;
# - a second demo meanwhile stops at port 80 without touching the first
#   one's folder or tmux server; F1 ends the first, which removes its folder.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/tmux_helpers.bash"
: "${VESTREL_BUILD:?VESTREL_BUILD must name the build directory}"
: "${VESTREL_TOOLS:?VESTREL_TOOLS must name the tools directory}"
demo_script=$(cd "$here/../.." && pwd)/demo.sh
demos_before=$(ls -d "$VESTREL_BUILD"/demo.* 2>/dev/null | sort)

tmux_start ./unused
run_demo() {
    local window=$1
    rm -f "$work/$window.exit"
    tm send-keys -t "$window" "clear; VESTREL_BUILD='$VESTREL_BUILD' '$demo_script'; echo EXIT=\$? > $window.exit" Enter
}
demo_folders() { comm -13 <(echo "$demos_before") <(ls -d "$VESTREL_BUILD"/demo.* 2>/dev/null | sort) | grep .; }

# Port 80 held by another server, which would take any report.
tm new-window -d -n holder "PATH=\$PATH:/usr/sbin:/sbin; ip link set lo up; exec '$VESTREL_TOOLS/vestrel_test_server' --listen 127.0.0.1:80 > '$work/holder.log' 2>&1"
wait_file "$work/holder.log" 'listening on 127.0.0.1:80'
run_demo main
wait_file "$work/main.exit" '^EXIT='
grep -qx 'EXIT=1' "$work/main.exit" || fail "demo with port 80 taken: $(cat "$work/main.exit")"
screen main | grep -q 'the report server cannot listen on 127.0.0.1:80; the demo stops here' || fail "no clear message"
screen main | grep -q 'Address already in use' || fail "the server's own reason is not shown"
screen main | grep -q 'Exit \[F1\]' && fail "the dialog opened"
grep -q 'login=' "$work/holder.log" && fail "a report went to the server that held port 80"
demo_folders >/dev/null && fail "the demo left its folder: $(demo_folders)"
pass "port 80 taken: the demo stops before the dialog with a clear message"
tm kill-window -t holder

# Port 80 free: the dialog opens.
run_demo main
wait_screen main 'Exit \[F1\]'
folder=$(demo_folders) || fail "no folder of the running demo"
[ "$(stat -c %a "$folder/settings.ini")" = 600 ] || fail "settings.ini has mode $(stat -c %a "$folder/settings.ini")"
grep -qx 'demo pass&1' "$folder/settings.ini" || fail "settings.ini lacks the demo's password"
printf 'demo pass' > "$work/pattern"
holders=$(grep -lF -f "$work/pattern" /proc/[0-9]*/cmdline 2>/dev/null)
[ -z "$holders" ] || fail "the password stands on a command line: $(for f in $holders; do tr '\0' ' ' < "$f"; echo; done)"
pass "the demo's dialog opens; its password is on no command line; settings.ini has mode 600"

# A second demo from the same clone, meanwhile: port 80 is the first one's.
new_shell second
run_demo second
wait_file "$work/second.exit" '^EXIT='
grep -qx 'EXIT=1' "$work/second.exit" || fail "second demo: $(cat "$work/second.exit")"
[ -d "$folder" ] && [ -S "$folder/tmux.sock" ] || fail "the second demo removed the first one's folder"
[ "$(demo_folders)" = "$folder" ] || fail "demo folders: $(demo_folders)"
screen main | grep -q 'Exit \[F1\]' || fail "the first demo's dialog is gone"
pass "a second demo stops at port 80 and leaves the first one alone"

tm send-keys -t main F1
wait_file "$work/main.exit" '^EXIT='
grep -qx 'EXIT=0' "$work/main.exit" || fail "demo after F1: $(cat "$work/main.exit")"
[ -d "$folder" ] && fail "the demo did not remove its folder"
pass "F1 ends the demo, which removes its folder"
