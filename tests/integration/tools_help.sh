#!/usr/bin/env bash
# The tools' --help: exit code 0, the text on standard output, and every
# option of the usage line (test modes included) explained there.
set -u
: "${VESTREL_TOOLS:?VESTREL_TOOLS must name the tools directory}"
fail() { echo "FAIL: $1"; exit 1; }
for tool in vestrel_sim_gps vestrel_test_server; do
    help=$("$VESTREL_TOOLS/$tool" --help 2>/dev/null) || fail "$tool --help: exit code $?"
    [ -n "$help" ] || fail "$tool --help printed nothing on standard output"
    usage=$("$VESTREL_TOOLS/$tool" --no-such-option 2>&1 >/dev/null) && fail "$tool took an unknown option"
    options=$(grep -oE '\[--[a-z0-9-]+' <<<"$usage" | tr -d '[' | sort -u)
    [ -n "$options" ] || fail "$tool: no options in its usage line: $usage"
    for option in $options; do
        grep -qE "^  $option( |$)|^  --[a-z-]+ [A-Z:]+ $option " <<<"$help" || fail "$tool --help does not explain $option"
    done
    echo "ok: $tool --help explains $(wc -w <<<"$options") options"
done

# A listening address that is not loopback: the server says so, once.
error=$("$VESTREL_TOOLS/vestrel_test_server" --listen 0.0.0.0:8080 2>&1 >/dev/null) && fail "the test server took 0.0.0.0"
[ "$(head -1 <<<"$error")" = "vestrel_test_server: 0.0.0.0 is not a loopback address (127.0.0.0/8)" ] \
    && ! grep -q 'bad option' <<<"$error" || fail "the test server on --listen 0.0.0.0:8080 said: $error"
echo "ok: a listening address that is not loopback gets its reason, and no second one"
