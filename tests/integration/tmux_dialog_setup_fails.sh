#!/usr/bin/env bash
# A terminal that cannot carry the dialog is a failed set-up: exit code
# 255 (-1), one line on standard error that says why, and the terminal is
# left as it was.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/tmux_helpers.bash"

tmux_start ./no-gps-here

# what is wrong | what stands before the command | the line on standard error
cases=(
    "input-not-a-terminal|</dev/null|standard input is not a terminal"
    "output-not-a-terminal|>/dev/null|standard output is not a terminal"
    "unknown-TERM|env TERM=nonexistent-term|TERM=nonexistent-term names no terminal type known here"
    "no-cursor-addressing|env TERM=dumb|TERM=dumb names a terminal that cannot move the cursor"
    "no-TERM|env -u TERM|TERM is not set: no terminal type to drive"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name prefix reason <<<"$entry"
    launch main "$prefix" "2>main.err"
    expect_restored main 255
    [ "$(cat "$work/main.err")" = "vestrel: $reason" ] || fail "$name: standard error held: $(cat "$work/main.err")"
    pass "$name gives 255 and says so on standard error"
done

# With no terminal at all, outside tmux: the reason on standard error, and
# nothing on standard output.
cp "$VESTREL_BIN" "$work/alone"
code=0
unshare -rn "$work/alone" </dev/null >"$work/alone.out" 2>"$work/alone.err" || code=$?
[ "$code" = 255 ] || fail "no terminal at all: exit code $code"
[ -s "$work/alone.out" ] && fail "no terminal at all: it wrote $(od -c "$work/alone.out" | head -3)"
[ "$(cat "$work/alone.err")" = "vestrel: standard input is not a terminal" ] \
    || fail "no terminal at all: standard error held: $(cat "$work/alone.err")"
pass "no terminal at all gives 255, one line on standard error and nothing else"
