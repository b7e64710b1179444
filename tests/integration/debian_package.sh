#!/usr/bin/env bash
# The Debian package: `cpack -G DEB` on this build tree gives
# vestrel_VERSION_ARCH.deb with the programs in /usr/bin, their manual
# pages, the documentation in /usr/share/doc/vestrel with every page and
# picture it links to, the example settings in /usr/share/vestrel,
# vestrel-server's unit, user and conffile /etc/vestrel/server.conf, and its
# libraries declared; lintian finds no error and no warning in it. (Its
# maintainer scripts are debian_service_package.sh's.) Unpacked into a
# scratch root (dpkg-deb -x) that a private mount namespace lays over /usr,
# its vestrel runs as /usr/bin/vestrel would: the first run makes the
# user's ~/.config/vestrel/settings.ini (mode 600) from the example, and
# with that file filled in it reports through the package's own simulated
# GPS and test server. Its vestrel-server depends on libjs-leaflet and
# serves the map page's Leaflet from that package's folder, and says at the
# start when the folder is empty.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/tmux_helpers.bash"
. "$here/package_helpers.bash"
: "${VESTREL_BUILD:?VESTREL_BUILD must name the build directory}"
for tool in cpack dpkg-deb lintian; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (deps.sh test installs it)"
done

pack_deb

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for file in /usr/bin/vestrel /usr/bin/vestrel_sim_gps /usr/bin/vestrel_test_server /usr/share/vestrel/settings.ini \
            /usr/share/doc/vestrel/README.md /usr/share/doc/vestrel/copyright /usr/share/doc/vestrel/changelog.gz \
            /usr/share/doc/vestrel/docs/terminal-dialog.png /usr/share/doc/vestrel/docs/windows-dialog.png \
            /usr/share/doc/vestrel/docs/server.md /usr/share/doc/vestrel/docs/map-fleet.png \
            /usr/share/man/man1/vestrel.1.gz /usr/share/man/man1/vestrel_sim_gps.1.gz \
            /usr/share/man/man1/vestrel_test_server.1.gz; do
    grep -qx "$file" "$work/contents" || fail "the package lacks $file"
done
if [ -x "$VESTREL_BUILD/server/vestrel-server" ]; then
    for file in /usr/bin/vestrel-server /usr/share/man/man8/vestrel-server.8.gz /etc/vestrel/server.conf \
                /usr/lib/systemd/system/vestrel-server.service /usr/lib/sysusers.d/vestrel-server.conf; do
        grep -qx "$file" "$work/contents" || fail "the package lacks $file"
    done
    [ "$(dpkg-deb -f "$deb" Package >/dev/null; dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/vestrel/server.conf ] \
        || fail "/etc/vestrel/server.conf is not the package's one conffile"
fi
# Every page and picture that the README and the docs pages link to is in the package.
for page in $(cd "$here/../.." && { grep -oE '\]\(docs/[^)#]+' README.md | sed 's/^](//'
                                   grep -ohE '\]\([a-z-]+\.(md|png)' docs/*.md | sed 's/^](/docs\//'; } | sort -u); do
    grep -qx "/usr/share/doc/vestrel/$page" "$work/contents" || fail "the package lacks $page, which the docs link to"
done
grep -v '/$' "$work/contents" | grep -vE '^/usr/(bin|share/doc/vestrel|share/vestrel|share/man/man[18]|lib/systemd/system|lib/sysusers.d)/|^/etc/vestrel/server\.conf$' \
    && fail "the package holds files elsewhere (above)"
grep -qx /usr/bin/settings.ini "$work/contents" && fail "the package puts settings.ini into /usr/bin"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libncursesw6; do
    grep -q "\\b$library\\b" <<<"$depends" || fail "Depends ($depends) lacks $library"
done
[ -x "$VESTREL_BUILD/server/vestrel-server" ] && { grep -q '\blibjs-leaflet\b' <<<"$depends" || fail "Depends ($depends) lacks libjs-leaflet, whose Leaflet the map page loads"; }
pass "$(basename "$deb") holds the programs, the documentation and the example; Depends: $depends"

lintian "$deb" >"$work/lintian.log" 2>&1
grep -E '^(E|W):' "$work/lintian.log" && fail "lintian finds errors or warnings (above)"
pass "lintian finds no error and no warning"

root="$work/root"
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x failed"
home="$work/home"
mkdir -m 700 "$home"
# The scratch root over /usr/bin and /usr/share, for tmux and everything
# it starts; the system's own files stay visible beneath.
tmux_namespace=(unshare -rmn sh -c 'mount -t overlay overlay -o "lowerdir=$0/usr/bin:/usr/bin" /usr/bin &&
    mount -t overlay overlay -o "lowerdir=$0/usr/share:/usr/share" /usr/share && exec "$@"' "$root")

# The packaged vestrel-server's page takes Leaflet from where libjs-leaflet
# puts it (installed here, as Depends asks), and with that folder emptied it
# warns at the start.
if [ -x "$VESTREL_BUILD/server/vestrel-server" ]; then
    [ -f /usr/share/javascript/leaflet/leaflet.js ] || fail "libjs-leaflet is not installed (deps.sh demo installs it)"
    cat >"$work/leaflet.sh" <<'SCRIPT'
work=$1
PATH=$PATH:/usr/sbin:/sbin
ip link set lo up || exit 1
# Fetches URL $1 into $2 and prints the status (no proxy: this is loopback).
fetch() {
    /usr/bin/python3 - "$1" "$2" <<'PY'
import sys, urllib.error, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
try:
    with opener.open(sys.argv[1], timeout=30) as reply:
        open(sys.argv[2], 'wb').write(reply.read())
        print(reply.status)
except urllib.error.HTTPError as error:
    print(error.code)
except OSError as error:
    print('error', error)
PY
}
# Serves until the page's Leaflet files are fetched into $1.*, then stops.
serve_and_fetch() {
    /usr/bin/vestrel-server serve --listen 127.0.0.1:0 --web 127.0.0.1:8080 --db "$work/served.db" --run-as root \
        2>"$1.err" &
    pid=$!
    for step in $(seq 150); do grep -q 'reports on port' "$1.err" && break; sleep 0.1; done
    for name in leaflet.js leaflet.css; do
        fetch "http://127.0.0.1:8080/leaflet/$name" "$1.$name" >>"$1.codes"
    done
    kill -TERM "$pid"
    wait "$pid"
    echo "exit $?" >>"$1.codes"
}
serve_and_fetch "$work/installed"
mount -t tmpfs none /usr/share/javascript/leaflet || exit 1
serve_and_fetch "$work/emptied"
SCRIPT
    "${tmux_namespace[@]}" bash "$work/leaflet.sh" "$work" || fail "the packaged vestrel-server could not be run"
    [ "$(cat "$work/installed.codes")" = "$(printf '200\n200\nexit 0')" ] \
        || fail "the page's Leaflet was not served: $(cat "$work/installed.codes" "$work/installed.err")"
    # The script is served as Debian's minified copy of it.
    cmp -s "$work/installed.leaflet.js" /usr/share/javascript/leaflet/leaflet.min.js \
        || fail "/leaflet/leaflet.js is not libjs-leaflet's leaflet.min.js"
    cmp -s "$work/installed.leaflet.css" /usr/share/javascript/leaflet/leaflet.css || fail "/leaflet/leaflet.css is not libjs-leaflet's"
    grep -q warning "$work/installed.err" && fail "with Leaflet installed it warned: $(cat "$work/installed.err")"
    grep -q 'warning: no leaflet.js, leaflet.css in /usr/share/javascript/leaflet' "$work/emptied.err" \
        || fail "without Leaflet it did not warn: $(cat "$work/emptied.err")"
    pass "the packaged vestrel-server serves libjs-leaflet's Leaflet, and warns at the start without it"
fi
tmux_start ./unused
tm send-keys -t main "PATH=\$PATH:/usr/sbin:/sbin; ip link set lo up; export HOME='$home'; unset XDG_CONFIG_HOME" Enter
tm send-keys -t main "cmp /usr/bin/vestrel '$root/usr/bin/vestrel' && echo OVERLAID > overlaid" Enter
wait_file "$work/overlaid" OVERLAID

# The first run, without a terminal: it makes the settings and says where.
tm send-keys -t main "/usr/bin/vestrel </dev/null 2>first.err; echo EXIT=\$? > first.exit" Enter
wait_file "$work/first.exit" '^EXIT='
settings="$home/.config/vestrel/settings.ini"
[ -f "$settings" ] || fail "the first run made no $settings; it said: $(cat "$work/first.err")"
[ "$(stat -c %a "$settings")" = 600 ] || fail "$settings has mode $(stat -c %a "$settings")"
[ "$(stat -c %a "$home/.config/vestrel")" = 700 ] || fail "its folder has mode $(stat -c %a "$home/.config/vestrel")"
cmp -s "$settings" "$root/usr/share/vestrel/settings.ini" || fail "the settings made differ from the example"
grep -qF "vestrel: made $settings (mode 600)" "$work/first.err" || fail "the first run did not say where: $(cat "$work/first.err")"
pass "the first run makes ~/.config/vestrel/settings.ini (600, in a folder of 700) from the example"

# Filled in; the simulated GPS linked as ./gps0 beside it, the report
# server on port 80: both the package's own.
printf '# filled in by the test\n./gps0\n4800\ntester\nsecret\n30\n' >"$settings"
tm new-window -d -n gps "exec /usr/bin/vestrel_sim_gps --link '$home/.config/vestrel/gps0' > '$work/gps.log' 2>&1"
tm new-window -d -n server "exec /usr/bin/vestrel_test_server --listen 127.0.0.1:80 --user tester:secret > '$work/server.log' 2>&1"
wait_file "$work/server.log" 'listening on'
for ((step = 0; step < wait_steps; ++step)); do [ -e "$home/.config/vestrel/gps0" ] && break; sleep 0.1; done
[ -e "$home/.config/vestrel/gps0" ] || fail "the simulated GPS made no link: $(cat "$work/gps.log")"

tm send-keys -t main "clear; /usr/bin/vestrel 2>main.err; echo EXIT=\$? > main.exit" Enter
wait_dialog main
tm send-keys -t main F2
wait_steps=900   # the first report comes about 30 s after Start
wait_screen main 'Sent successfully\.'
wait_steps=150
grep -q 'login=tester .*result=1' "$work/server.log" || fail "the server has no report: $(cat "$work/server.log")"
tm send-keys -t main F1
wait_file "$work/main.exit" '^EXIT='
grep -qx 'EXIT=0' "$work/main.exit" || fail "vestrel ended with $(cat "$work/main.exit"): $(cat "$work/main.err")"
[ -s "$work/main.err" ] && fail "a run that reported said on standard error: $(cat "$work/main.err")"
pass "the packaged vestrel reads the user's settings and reports through the packaged tools"
