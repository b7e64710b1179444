# Shared by the Debian package's tests: pack_deb makes the package of
# $VESTREL_BUILD in $work/pkg (cpack -G DEB) and sets $deb to its path.
pack_deb() {
    local version
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$VESTREL_BUILD/CMakeCache.txt")
    deb="$work/pkg/vestrel_${version}_$(dpkg --print-architecture).deb"
    cpack -G DEB --config "$VESTREL_BUILD/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 \
        || fail "cpack: $(tail -20 "$work/cpack.log")"
    [ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$work/pkg")"
}
