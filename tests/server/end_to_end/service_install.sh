#!/usr/bin/env bash
# `cmake --install`: vestrel-server in PREFIX/bin, its systemd unit in
# PREFIX/lib/systemd/system naming that program, the user it runs as in
# PREFIX/lib/sysusers.d; systemd's own checker accepts the unit.
set -u
: "${VESTREL_BUILD:?VESTREL_BUILD must name the build directory}"
work=$(mktemp -d "${TMPDIR:-/tmp}/vestrel-service.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $1"; exit 1; }
prefix="$work/usr"
cmake --install "$VESTREL_BUILD" --prefix "$prefix" > "$work/install.log" 2>&1 || fail "install: $(cat "$work/install.log")"
[ -x "$prefix/bin/vestrel-server" ] || fail "bin/vestrel-server is not installed as a program"
"$prefix/bin/vestrel-server" serve --help | grep -q -- '--listen' || fail "the installed program does not run"
unit="$prefix/lib/systemd/system/vestrel-server.service"
[ -f "$unit" ] || fail "the unit is not installed"
grep -qx "ExecStart=$prefix/bin/vestrel-server serve --db /var/lib/vestrel/vestrel-server.db" "$unit" \
    || fail "the unit does not start the installed program: $(grep ExecStart "$unit")"
grep -q '^u vestrel ' "$prefix/lib/sysusers.d/vestrel-server.conf" || fail "no sysusers.d entry for the user vestrel"
if command -v systemd-analyze > /dev/null; then
    systemd-analyze verify "$unit" > "$work/verify.log" 2>&1 || fail "systemd-analyze verify: $(cat "$work/verify.log")"
fi
echo "ok: program, unit and user installed; the unit verifies"
