#!/usr/bin/env bash
# A terminal that cannot carry the dialog is a failed set-up: exit code
# 255 (-1), and the terminal is left as it was.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/tmux_helpers.bash"

tmux_start ./no-gps-here

# what is wrong, what stands before the command
cases=(
    "input-not-a-terminal|</dev/null"
    "output-not-a-terminal|>/dev/null"
    "unknown-TERM|env TERM=nonexistent-term"
    "no-cursor-addressing|env TERM=dumb"
    "no-TERM|env -u TERM"
)
for entry in "${cases[@]}"; do
    name=${entry%%|*}
    prefix=${entry#*|}
    launch main "$prefix"
    expect_restored main 255
    pass "$name gives 255"
done

# With no terminal at all, outside tmux.
cp "$VESTREL_BIN" "$work/alone"
code=0
unshare -rn "$work/alone" </dev/null >"$work/alone.out" 2>&1 || code=$?
[ "$code" = 255 ] || fail "no terminal at all: exit code $code"
[ -s "$work/alone.out" ] && fail "no terminal at all: it wrote $(od -c "$work/alone.out" | head -3)"
pass "no terminal at all gives 255 and writes nothing"
