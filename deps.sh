#!/usr/bin/env bash
# Installs the Debian packages that a purpose needs, by set:
#   demo   building Vestrel and the report server, and running ./demo.sh
#   test   everything ./test.sh runs beyond that (every stage's tests)
#   bench  the report server's benchmark (other servers to measure against)
# `deps.sh demo test` asks for both sets; `deps.sh --list SET...` prints
# the packages of the sets, one a line, and installs nothing.
# As root it runs apt-get; otherwise it prints the one line to run as root.
set -euo pipefail

# Building and the demo: the compiler and CMake, the terminal dialog
# (ncursesw), tmux for the demo's panes, ip and unshare for its private
# network namespace, and what vestrel-server builds and runs on (SQLite,
# libsodium and libargon2, libpq, JSON, the web page's Leaflet and its
# marker clustering, libcurl for the webhooks).
demo=(cmake make g++ pkg-config libncurses-dev ncurses-bin tmux iproute2 util-linux procps
      libsqlite3-dev libsodium-dev libargon2-dev libpq-dev nlohmann-json3-dev libjs-leaflet
      libjs-leaflet.markercluster libcurl4-openssl-dev)
# The tests of every stage.
test=(# Unit and integration tests, the benchmarks that test.sh builds.
      googletest libgtest-dev libgmock-dev libbenchmark-dev
      # The Windows build: mingw-w64 cross compilers, Wine to run its tests,
      # Xvfb and the X tools for its dialog test, socat for pseudo-terminals.
      g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64 fonts-wine
      xvfb xauth x11-utils imagemagick socat
      # The 32-bit builds: Windows (i686 mingw-w64, 32-bit Wine from the i386
      # architecture, which the install adds) and ARM (armhf, qemu-user).
      g++-mingw-w64-i686 binutils-mingw-w64-i686 wine32:i386
      g++-arm-linux-gnueabihf qemu-user
      # The fuzz targets (libFuzzer and its sanitizers).
      clang libclang-rt-14-dev
      # The format of the changed C++ lines (.ci/check_format.sh).
      clang-format-14
      # The report server's tests: GPX read back by gpsbabel and ogr2ogr, a real
      # PostgreSQL, the web page in headless Chromium, gcore (gdb) for the
      # web server's memory after a login, and the Prometheus text parser
      # that reads /metrics back.
      gpsbabel gdal-bin postgresql chromium chromium-driver python3-selenium gdb
      # The metrics test parses /metrics with Prometheus's own client parser.
      python3-prometheus-client
      # axe-core, the page's accessibility check, comes from npm (below).
      npm
      # The Debian package's tests: built by CPack, checked by lintian (man-db
      # for its manual-page check), installed into a scratch root where the
      # maintainer scripts make the user (systemd-sysusers) and enable the
      # unit (deb-systemd-helper; systemctl --root as an administrator would).
      dpkg-dev lintian man-db systemd init-system-helpers adduser
      # The docs' runnable blocks call the JSON API with curl.
      curl)
# The report server's benchmark: the servers it is measured against, and wrk.
bench=(nginx php-fpm php-sqlite3 postgresql wrk)

list=0
if [ "${1:-}" = "--list" ]; then
  list=1
  shift
fi
[ $# -gt 0 ] || set -- demo test
packages=()
for set in "$@"; do
  case "$set" in
    demo) packages+=("${demo[@]}") ;;
    test) packages+=("${test[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    *) echo "deps.sh: no package set \"$set\" (demo, test, bench)" >&2; exit 2 ;;
  esac
done
if [ "$list" = 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  # A Node.js from elsewhere (NodeSource) brings its own npm, and conflicts
  # with Debian's: any npm on the PATH will do.
  [ "$p" = npm ] && command -v npm >/dev/null 2>&1 && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A locale with a decimal comma lets the tests prove that no number
# conversion follows the locale; only root can add it, and it is optional.
wants_locale=0
case " $* " in *" test "*) wants_locale=1 ;; esac
if [ "$wants_locale" = 1 ] && [ "$(id -u)" -eq 0 ] && ! locale -a 2>/dev/null | grep -qi '^de_DE.utf-\?8$'; then
  dpkg-query -W -f='${Status}' locales 2>/dev/null | grep -q "install ok installed" || missing+=(locales)
fi
# Packages of another architecture (wine32:i386) need it added first.
foreign=()
for p in "${missing[@]}"; do
  case "$p" in *:*) foreign+=("${p##*:}") ;; esac
done
if [ ${#missing[@]} -gt 0 ] && [ "$(id -u)" -eq 0 ]; then
  for arch in "${foreign[@]}"; do
    dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
  done
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
elif [ ${#missing[@]} -gt 0 ]; then
  # Debian has no sudo by default: the line is for a root shell (su -).
  echo "Missing packages. Run as root:" >&2
  for arch in "${foreign[@]}"; do
    dpkg --print-foreign-architectures | grep -qx "$arch" || echo "  dpkg --add-architecture $arch && apt-get update" >&2
  done
  echo "  apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
# axe-core for the page's test, into a cache folder outside the repository
# (Debian does not package it); the test reads it from there.
axe_dir=/var/cache/vestrel/npm
case " $* " in *" test "*) wants_axe=1 ;; *) wants_axe=0 ;; esac
if [ "$wants_axe" = 1 ] && [ "$(id -u)" -eq 0 ] && [ ! -f "$axe_dir/node_modules/axe-core/axe.min.js" ]; then
  mkdir -p "$axe_dir"
  npm install --no-audit --no-fund --prefix "$axe_dir" axe-core@4
fi
if [ "$wants_locale" = 1 ] && [ "$(id -u)" -eq 0 ] && ! locale -a 2>/dev/null | grep -qi '^de_DE.utf-\?8$'; then
  localedef -i de_DE -f UTF-8 de_DE.UTF-8 || true
fi
