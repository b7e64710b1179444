# Sourced by the tests that need Wine with a screen: a private X server
# (Xvfb), a fresh Wine prefix with no crash dialog and a virtual desktop (so
# that captions are drawn), torn down at exit. The caller defines fail().
#
#   wine_desktop_start PREFIX SIZE   makes the working folder $work
#                                    (PREFIX.XXXXXX) and exports DISPLAY
#                                    and WINEPREFIX
# Afterwards: pids+=(...) for background helpers to stop, quiet CMD (bounded,
# output to $work/wine.log), reg_add KEY ARGS..., wait_file FILE PATTERN
# TENTHS, and passed=1 to remove $work at exit.

pids=()
cleanup() {
    if [ -n "${WINEPREFIX:-}" ]; then
        timeout 30 wineserver -k >/dev/null 2>&1
        timeout 30 wineserver -w >/dev/null 2>&1
    fi
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    # The prefix is large and made anew each run, and so is its server's
    # folder; the logs stay after a failure.
    if [ -n "${work:-}" ]; then
        bash "$(dirname "${BASH_SOURCE[0]}")/../../cmake/wine-server-cleanup.sh" "$work/prefix"
        rm -rf "$work/prefix"
    fi
    [ -n "${passed:-}" ] && [ -n "${work:-}" ] && rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $3 tenths of a second for the pattern $2 in the file $1.
wait_file() {
    local step
    for ((step = 0; step < $3; ++step)); do
        grep -Eq -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "no '$2' in $1: $(cat "$1" 2>/dev/null)"
}

quiet() { timeout 180 "$@" </dev/null >>"$work/wine.log" 2>&1; }

# A registry change, tried twice: the first program of a new prefix may
# still find the server busy with the prefix's set-up.
reg_add() { quiet wine reg add "$@" /f || { sleep 2; quiet wine reg add "$@" /f; }; }

wine_desktop_start() {
    work=$(mktemp -d "$1.XXXXXX") || fail "no working folder"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
    pids+=($!)
    wait_file "$work/display" '^[0-9]+$' 200
    export DISPLAY=":$(head -n 1 "$work/display")"
    export WINEPREFIX="$work/prefix" WINEARCH="${WINEARCH:-win64}" WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    quiet wineboot -i || fail "wineboot (see $work/wine.log)"
    quiet wineserver -w
    reg_add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 || fail "registry (see $work/wine.log)"
    reg_add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default || fail "registry (see $work/wine.log)"
    reg_add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d "$2" || fail "registry (see $work/wine.log)"
}
