#!/usr/bin/env bash
# `cmake --install` as the README shows it: vestrel with a commented example
# settings.ini (mode 600) in PREFIX/bin, the two tools beside it, the README
# in PREFIX/share/doc/vestrel; a settings.ini already there is left alone,
# and the installed programs run from there.
set -u
: "${VESTREL_BUILD:?VESTREL_BUILD must name the build directory}"
work=$(mktemp -d "${TMPDIR:-/tmp}/vestrel-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $1"; exit 1; }
pass() { echo "ok: $1"; }
prefix="$work/vestrel"

# A common umask: the settings file's mode must not come from it.
umask 022
cmake --install "$VESTREL_BUILD" --prefix "$prefix" >"$work/install.log" 2>&1 || fail "install: $(cat "$work/install.log")"
for file in bin/vestrel bin/vestrel_sim_gps bin/vestrel_test_server; do
    [ -f "$prefix/$file" ] && [ -x "$prefix/$file" ] || fail "$file is not installed as a program"
done
[ -f "$prefix/share/doc/vestrel/README.md" ] || fail "README.md is not installed"
cmp -s "$prefix/share/doc/vestrel/README.md" "$(dirname "$0")/../../README.md" || fail "the installed README differs"
# Every page and picture the README links to is installed beside it.
for page in $(grep -oE '\]\(docs/[^)]+\)' "$(dirname "$0")/../../README.md" | sed -E 's/^\]\((.*)\)$/\1/; s/#.*//' | sort -u); do
    [ -f "$prefix/share/doc/vestrel/$page" ] || fail "$page, which the README links to, is not installed"
done
settings="$prefix/bin/settings.ini"
[ -f "$settings" ] || fail "settings.ini is not installed beside vestrel"
[ "$(stat -c %a "$settings")" = 600 ] || fail "settings.ini has mode $(stat -c %a "$settings"), not 600"
# Commented: every line is a comment or empty, so it runs on the defaults
# until the user fills it in.
grep -qvE '^(#.*)?$' "$settings" && fail "the example settings.ini has lines that are not comments"
grep -q '^#ttyUSB0$' "$settings" || fail "the example settings.ini shows no port line"
pass "vestrel, settings.ini (600), the tools and the README are where the README says"

# Installed again over a settings.ini of the user's: contents and mode stay.
printf 'ttyUSB0\n4800\nme\nmy secret\n60\n' >"$settings"
chmod 640 "$settings"
cmake --install "$VESTREL_BUILD" --prefix "$prefix" >"$work/install.log" 2>&1 || fail "second install: $(cat "$work/install.log")"
[ "$(cat "$settings")" = "$(printf 'ttyUSB0\n4800\nme\nmy secret\n60')" ] || fail "the second install replaced settings.ini"
[ "$(stat -c %a "$settings")" = 640 ] || fail "the second install changed the mode of settings.ini"
grep -q 'Keeping: .*settings.ini' "$work/install.log" || fail "the second install did not say it kept settings.ini"
pass "a second install leaves an existing settings.ini alone"

# They run from there: the tools answer --help, vestrel without a terminal
# says why it cannot start.
"$prefix/bin/vestrel_sim_gps" --help >"$work/help" 2>&1 || fail "installed vestrel_sim_gps --help failed"
"$prefix/bin/vestrel_test_server" --help >"$work/help" 2>&1 || fail "installed vestrel_test_server --help failed"
code=0
# (in a namespace of its own: a vestrel of this user running elsewhere
# would otherwise take the launch over)
unshare -rn "$prefix/bin/vestrel" </dev/null >"$work/out" 2>"$work/err" || code=$?
[ "$code" = 255 ] && [ "$(cat "$work/err")" = "vestrel: standard input is not a terminal" ] \
    || fail "installed vestrel without a terminal: exit $code, $(cat "$work/err")"
pass "the installed programs run"
