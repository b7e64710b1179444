#!/usr/bin/env bash
# `cmake --install`: vestrel-server in PREFIX/bin, its systemd unit in
# PREFIX/lib/systemd/system naming that program and PREFIX/etc/vestrel/
# server.conf, the user it runs as in PREFIX/lib/sysusers.d, the manual
# page; systemd's own checker accepts the unit. Under /home the unit keeps
# its program visible (ProtectHome=read-only), and a prefix the user
# vestrel cannot reach is named at install. The uninstall the docs give
# (the manifest through xargs rm) removes every file and succeeds.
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
grep -qx "ExecStart=$prefix/bin/vestrel-server serve --config $prefix/etc/vestrel/server.conf" "$unit" \
    || fail "the unit does not start the installed program on its configuration: $(grep ExecStart "$unit")"
"$prefix/bin/vestrel-server" check-config --config "$prefix/etc/vestrel/server.conf" >"$work/check.log" 2>&1 \
    || fail "check-config refuses the installed server.conf: $(cat "$work/check.log")"
grep -q '^u vestrel ' "$prefix/lib/sysusers.d/vestrel-server.conf" || fail "no sysusers.d entry for the user vestrel"
[ -f "$prefix/share/man/man8/vestrel-server.8.gz" ] || fail "no manual page vestrel-server(8)"
if command -v systemd-analyze > /dev/null; then
    # (--man=no: the unit's manual page is found under /usr only once packaged)
    systemd-analyze verify --man=no "$unit" > "$work/verify.log" 2>&1 || fail "systemd-analyze verify: $(cat "$work/verify.log")"
fi
grep -qx 'ProtectHome=yes' "$unit" || fail "outside /home the unit lost ProtectHome=yes"
echo "ok: program, unit, configuration and user installed; the unit verifies"

# An admin's edit of server.conf survives a second install.
echo 'listen = 0.0.0.0:8000' >>"$prefix/etc/vestrel/server.conf"
cmake --install "$VESTREL_BUILD" --prefix "$prefix" > "$work/again.log" 2>&1 || fail "second install: $(cat "$work/again.log")"
tail -1 "$prefix/etc/vestrel/server.conf" | grep -qx 'listen = 0.0.0.0:8000' || fail "a second install replaced server.conf"
grep -q 'Keeping: .*server.conf' "$work/again.log" || fail "the second install did not say it kept server.conf"

# The documented uninstall: every file goes, and it exits 0.
manifest="$VESTREL_BUILD/install_manifest.txt"
sort "$manifest" | uniq -d | grep . && fail "the manifest lists files twice (above)"
(xargs -d '\n' rm -- < "$manifest") > "$work/rm.log" 2>&1 || fail "xargs rm exits $?: $(cat "$work/rm.log")"
left=$(find "$prefix" -type f -o -type l)
[ -z "$left" ] || fail "the uninstall left $left"
echo "ok: an edited server.conf is kept; xargs rm of the manifest removes every file and succeeds"

# Under /home: its folder let through (o+x), ProtectHome=read-only, said at
# install; under a folder of mode 700, a warning that names it.
home_prefix=$(mktemp -d /home/vestrel-prefix.XXXXXX) || fail "cannot make a folder in /home"
trap 'rm -rf "$work" "$home_prefix"' EXIT
chmod 755 "$home_prefix"
cmake --install "$VESTREL_BUILD" --prefix "$home_prefix/vestrel" > "$work/home.log" 2>&1 || fail "install into /home: $(cat "$work/home.log")"
home_unit="$home_prefix/vestrel/lib/systemd/system/vestrel-server.service"
grep -qx 'ProtectHome=read-only' "$home_unit" || fail "under /home the unit has $(grep ProtectHome "$home_unit")"
grep -q 'ProtectHome=read-only, since its program is under' "$work/home.log" || fail "the install did not say why: $(cat "$work/home.log")"
grep -q 'cannot start from this install' "$work/home.log" && fail "a reachable prefix was warned of: $(cat "$work/home.log")"
chmod 700 "$home_prefix"
cmake --install "$VESTREL_BUILD" --prefix "$home_prefix/vestrel" > "$work/closed.log" 2>&1 || fail "install: $(cat "$work/closed.log")"
grep -q "its user vestrel cannot enter $home_prefix (drwx------)" "$work/closed.log" \
    || fail "a prefix vestrel cannot reach was not named: $(cat "$work/closed.log")"
echo "ok: under /home the unit reads its program (ProtectHome=read-only), and an unreachable prefix is named"
