#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# As root it runs apt-get; otherwise it prints the one line to run.
set -euo pipefail
packages=(cmake make g++ pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev
          libncurses-dev tmux iproute2 util-linux procps
          # vestrel-server: SQLite, libsodium, libmicrohttpd, libpq, the web page's Leaflet.
          libsqlite3-dev libsodium-dev libmicrohttpd-dev libpq-dev nlohmann-json3-dev libjs-leaflet
          # The Windows build: mingw-w64 cross compilers, Wine to run its tests,
          # Xvfb and the X tools for its dialog test, socat for pseudo-terminals.
          g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine wine64 fonts-wine
          xvfb xauth x11-utils imagemagick socat
          # The fuzz targets (libFuzzer and its sanitizers).
          clang libclang-rt-14-dev
          # The report server's tests: GPX read back by gpsbabel and ogr2ogr, a real
          # PostgreSQL, the web page in headless Chromium.
          gpsbabel gdal-bin postgresql chromium chromium-driver python3-selenium)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A locale with a decimal comma lets the tests prove that no number
# conversion follows the locale; only root can add it, and it is optional.
if [ "$(id -u)" -eq 0 ] && ! locale -a 2>/dev/null | grep -qi '^de_DE.utf-\?8$'; then
  dpkg-query -W -f='${Status}' locales 2>/dev/null | grep -q "install ok installed" || missing+=(locales)
fi
if [ ${#missing[@]} -gt 0 ] && [ "$(id -u)" -eq 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
elif [ ${#missing[@]} -gt 0 ]; then
  echo "Missing packages. Run:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
if [ "$(id -u)" -eq 0 ] && ! locale -a 2>/dev/null | grep -qi '^de_DE.utf-\?8$'; then
  localedef -i de_DE -f UTF-8 de_DE.UTF-8 || true
fi
