#!/usr/bin/env bash
# wine-run.sh in a 32-bit prefix: the 32-bit build's programs run under
# 32-bit Wine alone, as on a 32-bit Windows, not through a 64-bit one.
#   wine32-run.sh --prefix=DIR program.exe [arguments...]
export WINEARCH=win32
exec "$(dirname "$0")/wine-run.sh" "$@"
