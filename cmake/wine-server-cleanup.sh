#!/usr/bin/env bash
# Removes the folder in which the Wine server of a prefix kept its socket
# and lock: wine-server-cleanup.sh PREFIX, once that server has stopped and
# before the prefix goes. Debian's Wine makes ${TMPDIR:-/tmp}/wine-XXXXXX
# for each new prefix (its name kept in PREFIX/wineserver) and leaves it
# behind when the server ends, so every prefix made anew would leave one;
# Wine elsewhere keeps server-DEV-INODE under /run/user/UID/wine or
# /tmp/.wine-UID. Only a folder of this user's is removed.
set -u
prefix=${1:?usage: wine-server-cleanup.sh PREFIX}
[ -d "$prefix" ] || exit 0
remove() { [ -d "$1" ] && [ ! -L "$1" ] && [ -O "$1" ] && rm -rf -- "$1"; }
if [ -f "$prefix/wineserver" ]; then
  name=$(head -c 64 "$prefix/wineserver")
  case "$name" in
    wine-??????) remove "${TMPDIR:-/tmp}/$name" ;;
  esac
fi
if read -r device inode < <(stat -c '%d %i' "$prefix" 2>/dev/null); then
  server=$(printf 'server-%x-%x' "$device" "$inode")
  uid=$(id -u)
  remove "/run/user/$uid/wine/$server"
  remove "${TMPDIR:-/tmp}/.wine-$uid/$server"
fi
exit 0
