# Shared by the tmux_*.sh tests: a private tmux server, in a private user
# and network namespace, driving a copy of the vestrel binary.
#
# Each test sources this file, then calls tmux_start PORTNAME. What it
# gives the test:
#   $work       a temporary directory holding vestrel and settings.ini
#   tm ARGS     tmux on the test's own server
#   launch W    runs vestrel in window W's shell; its pid goes to $work/W.pid
#               and its exit code, as "EXIT=n", to $work/W.exit
#   wait_screen W REGEX, wait_gone W REGEX, wait_file FILE REGEX: bounded waits
#   fail MESSAGE   prints the screen and ends the test
# The server runs inside `unshare -rn`: the single-instance socket is an
# abstract unix socket, which is per network namespace, so a developer's
# own running instance cannot get in the way; every window shares the
# namespace, so a second launch does meet the first.

set -u

# The screens are compared in UTF-8 (box-drawing characters), whatever the
# locale of whoever runs the tests: tmux, the shells and vestrel all get
# C.UTF-8, which every Debian system has. A test that wants another locale
# for vestrel says so on its command line.
export LC_ALL=C.UTF-8
unset LANGUAGE

wait_steps=150   # of 0.1 s: no wait lasts longer than 15 s

: "${VESTREL_BIN:?VESTREL_BIN must name the vestrel binary}"
for tool in tmux unshare; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vestrel-tmux.XXXXXX")
socket="$work/tmux.sock"

tm() { tmux -S "$socket" "$@"; }

cleanup() {
    local file pid
    for file in "$work"/*.pid; do
        [ -f "$file" ] || continue
        pid=$(cat "$file")
        [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    done
    tm kill-server 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

screen() { tm capture-pane -p -t "$1"; }

fail() {
    echo "FAIL: $1"
    local window
    for window in $(tm list-windows -F '#{window_name}' 2>/dev/null); do
        echo "---- screen of window $window ----"
        screen "$window"
    done
    exit 1
}

pass() { echo "ok: $1"; }

wait_screen() {
    local step
    for ((step = 0; step < wait_steps; ++step)); do
        screen "$1" | grep -Eq -- "$2" && return 0
        sleep 0.1
    done
    fail "window $1 never showed /$2/"
}

wait_gone() {
    local step
    for ((step = 0; step < wait_steps; ++step)); do
        screen "$1" | grep -Eq -- "$2" || return 0
        sleep 0.1
    done
    fail "window $1 kept showing /$2/"
}

wait_file() {
    local step
    for ((step = 0; step < wait_steps; ++step)); do
        [ -f "$1" ] && grep -Eq -- "$2" "$1" && return 0
        sleep 0.1
    done
    fail "$1 never held /$2/ (it holds: $(cat "$1" 2>/dev/null))"
}

# Waits until the process whose pid stands in FILE has ended.
wait_ended() {
    local step pid
    pid=$(cat "$1")
    for ((step = 0; step < wait_steps; ++step)); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    fail "process $pid ($1) did not end"
}

# own_threads PID: how many threads the program itself runs. A sanitizer's
# runtime may add one of its own (ThreadSanitizer does); it blocks every
# signal that can be blocked, which none of the program's threads does.
own_threads() {
    local task mask count=0
    for task in /proc/"$1"/task/*; do
        mask=$(awk '$1 == "SigBlk:" { print $2 }' "$task/status" 2>/dev/null) || continue
        [ -n "$mask" ] || continue
        # Signals 1 to 31 but SIGKILL and SIGSTOP.
        (( (0x$mask & 0x7ffbfeff) == 0x7ffbfeff )) || count=$((count + 1))
    done
    echo "$count"
}

# Line N (from 1) of window W's screen.
screen_line() { screen "$1" | sed -n "${2}p"; }

bar() { screen_line "$1" 24; }

# tmux_start PORT: the binary and a settings.ini naming PORT beside it,
# and the server with one window "main" of 80 x 24, in the namespace that
# tmux_namespace makes (a test may set another before calling it).
: "${tmux_namespace:=}"
[ -n "$tmux_namespace" ] || tmux_namespace=(unshare -rn)
tmux_start() {
    cp "$VESTREL_BIN" "$work/vestrel"
    printf '# written by the test\n%s\n4800\ntester\nsecret\n30\n' "$1" > "$work/settings.ini"
    "${tmux_namespace[@]}" tmux -S "$socket" -f /dev/null new-session -d -s vestrel -n main -x 80 -y 24 \
        "cd '$work' && exec env TERM=xterm-256color PS1='$ ' bash --norc --noprofile" \
        || fail "could not start tmux"
    wait_screen main '^\$'
}

# A new window W with a shell like the first one's.
new_shell() {
    tm new-window -d -n "$1" "cd '$work' && exec env TERM=xterm-256color PS1='$ ' bash --norc --noprofile"
    wait_screen "$1" '^\$'
}

# launch W [PREFIX [SUFFIX]]: runs "PREFIX ./vestrel SUFFIX" in window W's
# shell (SUFFIX: redirections). The terminal's modes before it go to
# $work/W.modes-before, after it to $work/W.modes-after.
launch() {
    local window=$1 prefix=${2:-} suffix=${3:-}
    rm -f "$work/$window.exit" "$work/$window.pid"
    tm send-keys -t "$window" "clear; stty -g > $window.modes-before; $prefix sh -c 'echo \$\$ > $window.pid; exec ./vestrel' $suffix; echo EXIT=\$? > $window.exit; stty -g > $window.modes-after" Enter
}

# After the dialog has ended in window W: the exit code, the terminal's
# modes as they were, the normal screen back and the prompt showing.
expect_restored() {
    local window=$1 code=$2
    wait_file "$work/$window.exit" '^EXIT='
    grep -qx "EXIT=$code" "$work/$window.exit" || fail "exit code $(cat "$work/$window.exit"), expected $code"
    wait_file "$work/$window.modes-after" .
    cmp -s "$work/$window.modes-before" "$work/$window.modes-after" \
        || fail "terminal modes not restored: $(cat "$work/$window.modes-before") / $(cat "$work/$window.modes-after")"
    [ "$(tm display -p -t "$window" '#{alternate_on}')" = 0 ] || fail "still on the alternate screen"
    [ "$(tm display -p -t "$window" '#{cursor_flag}')" = 1 ] || fail "cursor left hidden"
    wait_screen "$window" '^\$ *$'
}

# The dialog's first screen, in window W.
wait_dialog() {
    wait_screen "$1" 'Exit \[F1\]'
    [ "$(tm display -p -t "$1" '#{alternate_on}')" = 1 ] || fail "the dialog is not on the alternate screen"
}
