#!/usr/bin/env bash
# The Debian package as dpkg installs it, its maintainer scripts run, into a
# scratch root where systemd is not running (dpkg --root with the scripts
# run outside a chroot, DPKG_ROOT naming the root), with only the packages
# its Depends names, and what they depend on, marked installed there:
# - Depends is complete: every library the programs load belongs to one of
#   those packages, and dpkg finds nothing missing;
# - install: the user vestrel from the sysusers.d entry, /var/lib/vestrel
#   (750, its), the conffile /etc/vestrel/server.conf that check-config
#   passes and the unit reads, the unit's enable link;
# - an upgrade keeps the administrator's edit of the conffile and a unit
#   the administrator disabled;
# - remove keeps the data, the conffile and the (masked) enable link;
#   purge removes them, naming the data it removes; the user stays.
set -u
here=$(cd "$(dirname "$0")" && pwd)
: "${VESTREL_BUILD:?VESTREL_BUILD must name the build directory}"
work=$(mktemp -d "${TMPDIR:-/tmp}/vestrel-service-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $1"; exit 1; }
pass() { echo "ok: $1"; }
. "$here/package_helpers.bash"
[ -x "$VESTREL_BUILD/server/vestrel-server" ] || { echo "SKIP: no vestrel-server in this build"; exit 77; }
# dpkg --root and the scripts' chown need root (CI runs as root).
[ "$(id -u)" = 0 ] || { echo "SKIP: dpkg --root needs root"; exit 77; }
for tool in cpack dpkg-deb dpkg-query ldd deb-systemd-helper systemctl; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done
pack_deb

# The packages Depends names, with what those depend on in turn: the host's
# installed packages of those names. An alternative (a | b) counts the
# first that is installed.
names_in() { sed -E 's/\([^)]*\)//g; s/:[a-z0-9]+//g' | tr ',' '\n' | while IFS= read -r choice; do
        for name in $(tr '|' ' ' <<<"$choice"); do
            dpkg-query -W -f='${Status}\n' "$name" 2>/dev/null | grep -q 'install ok installed' && { echo "$name"; break; }
        done
    done; }
dpkg-deb -f "$deb" Depends | names_in | sort -u >"$work/closure"
for round in $(seq 30); do
    before=$(wc -l <"$work/closure")
    for name in $(cat "$work/closure"); do
        dpkg-query -W -f='${Depends}, ${Pre-Depends}\n' "$name" | names_in
    done | sort -u - "$work/closure" >"$work/closure.new"
    mv "$work/closure.new" "$work/closure"
    [ "$(wc -l <"$work/closure")" = "$before" ] && break
done
# Every library the package's programs load comes from that closure.
dpkg-deb -x "$deb" "$work/unpacked"
for program in "$work"/unpacked/usr/bin/*; do
    ldd "$program" | awk '/=> \// { print $3 }' | while read -r library; do
        owner=$(dpkg -S "$(readlink -f "$library")" 2>/dev/null || dpkg -S "$library" 2>/dev/null)
        owner=${owner%%:*}
        [ -n "$owner" ] || { echo "$library of $(basename "$program") belongs to no package"; continue; }
        grep -qx "$owner" "$work/closure" || echo "$library of $(basename "$program") is from $owner, not in Depends"
    done
done >"$work/unmet"
[ -s "$work/unmet" ] && fail "Depends is incomplete: $(cat "$work/unmet")"

# The scratch root: a dpkg database that holds just those packages.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
arch=$(dpkg --print-architecture)
for name in $(cat "$work/closure"); do
    dpkg-query -s "$name:$arch" 2>/dev/null || dpkg-query -s "$name" || fail "dpkg-query -s $name"
    echo
done >"$root/var/lib/dpkg/status"
touch "$root/var/lib/dpkg/available"
in_root() { dpkg --root="$root" --force-script-chrootless --log=/dev/null "$@"; }
in_root -i "$deb" >"$work/install.log" 2>&1 || fail "dpkg -i into the scratch root: $(cat "$work/install.log")"
grep -qi 'dependency problems' "$work/install.log" && fail "dpkg found Depends unmet: $(cat "$work/install.log")"
pass "Depends is complete: dpkg installs it beside $(wc -l <"$work/closure") packages, which hold every library its programs load"

user=$(grep '^vestrel:' "$root/etc/passwd") || fail "postinst made no user vestrel: $(cat "$work/install.log")"
[ "$(cut -d: -f6,7 <<<"$user")" = "/var/lib/vestrel:/usr/sbin/nologin" ] || fail "the user vestrel is $user"
uid=$(cut -d: -f3 <<<"$user")
grep -q '^vestrel:' "$root/etc/group" || fail "postinst made no group vestrel"
[ "$(stat -c '%a %u' "$root/var/lib/vestrel")" = "750 $uid" ] \
    || fail "/var/lib/vestrel is $(stat -c '%a %u' "$root/var/lib/vestrel"), not 750 of vestrel ($uid)"
conf="$root/etc/vestrel/server.conf"
[ -f "$conf" ] || fail "no /etc/vestrel/server.conf"
"$root/usr/bin/vestrel-server" check-config --config "$conf" >"$work/check.out" 2>&1 \
    || fail "check-config refuses the packaged server.conf: $(cat "$work/check.out")"
grep -qx 'ExecStart=/usr/bin/vestrel-server serve --config /etc/vestrel/server.conf' \
    "$root/usr/lib/systemd/system/vestrel-server.service" || fail "the unit does not read /etc/vestrel/server.conf"
link="$root/etc/systemd/system/multi-user.target.wants/vestrel-server.service"
[ "$(readlink "$link")" = /usr/lib/systemd/system/vestrel-server.service ] || fail "the unit is not enabled: $(ls -l "$link" 2>&1)"
pass "install: the user vestrel, /var/lib/vestrel (750), the conffile that check-config passes, the unit enabled"

# An upgrade (the same version again: postinst configure with the old
# version) keeps an edited conffile and a unit that was disabled.
printf 'listen = 0.0.0.0:8000\n' >>"$conf"
systemctl --root="$root" disable vestrel-server.service >/dev/null 2>&1 || fail "systemctl --root disable failed"
[ -e "$link" ] || [ -L "$link" ] && fail "systemctl disable left the link"
in_root -i "$deb" >"$work/upgrade.log" 2>&1 || fail "dpkg -i again: $(cat "$work/upgrade.log")"
tail -1 "$conf" | grep -qx 'listen = 0.0.0.0:8000' || fail "the upgrade replaced the edited conffile"
[ -L "$link" ] && fail "the upgrade enabled a unit that was disabled"
systemctl --root="$root" enable vestrel-server.service >/dev/null 2>&1 || fail "systemctl --root enable failed"
pass "an upgrade keeps the edited conffile and the administrator's disabled unit"

# Remove: the programs go; data, conffile and the enable link stay, the unit masked.
printf 'positions\n' >"$root/var/lib/vestrel/vestrel-server.db"
in_root -r vestrel >"$work/remove.log" 2>&1 || fail "dpkg -r: $(cat "$work/remove.log")"
[ -e "$root/usr/bin/vestrel-server" ] && fail "remove left /usr/bin/vestrel-server"
[ -f "$root/var/lib/vestrel/vestrel-server.db" ] || fail "remove took the database"
[ -f "$conf" ] || fail "remove took the conffile"
[ -L "$link" ] || fail "remove took the enable link"
[ "$(readlink "$root/etc/systemd/system/vestrel-server.service")" = /dev/null ] || fail "remove did not mask the unit"
pass "remove keeps the data, the conffile and the enable link, the unit masked"

# Purge: all of it goes, and it says what data it removed.
in_root -P vestrel >"$work/purge.log" 2>&1 || fail "dpkg -P: $(cat "$work/purge.log")"
for gone in /var/lib/vestrel /etc/vestrel /etc/systemd/system/vestrel-server.service \
            /etc/systemd/system/multi-user.target.wants/vestrel-server.service; do
    [ -e "$root$gone" ] || [ -L "$root$gone" ] && fail "purge left $gone"
done
grep -q 'purge removes /var/lib/vestrel with the 1 files in it' "$work/purge.log" || fail "purge did not say what it removed: $(cat "$work/purge.log")"
grep -q '^  vestrel-server.db$' "$work/purge.log" || fail "purge did not name the database: $(cat "$work/purge.log")"
grep -q '^vestrel:' "$root/etc/passwd" || fail "purge removed the user vestrel"
left=$(cd "$root" && find . -path ./var/lib/dpkg -prune -o -path ./var/lib/systemd -prune -o -path ./etc -prune -o -type f -print)
[ -z "$left" ] || fail "purge left files: $left"
pass "purge removes the data (and says so), the conffile, the unit's links; the user stays"
