#!/usr/bin/env bash
# The Windows package as a user makes it: `cpack -G ZIP` in the build tree
# gives vestrel-VERSION-win64.zip (win32 from the 32-bit build), one folder
# holding vestrel.exe (needing no DLL but the system's), the example
# settings.ini (UTF-8, CR LF, nothing but comments) and the README with its
# pictures; the 64-bit package given the 32-bit program holds it too, as
# vestrel32.exe. The zip stays in VESTREL_PACKAGE_DIR for the end-to-end
# test, which runs the program unpacked from it.
#
#   VESTREL_BUILD        the Windows build tree (its CPackConfig.cmake)
#   VESTREL_VERSION      the project's version
#   VESTREL_PACKAGE_DIR  where cpack writes (made anew)
#   VESTREL_SOURCE       the source tree
#   VESTREL_WINEARCH     win64 or win32: the build's kind of Windows
#   VESTREL_WINDOWS_32BIT_EXE  the 32-bit vestrel.exe the 64-bit package
#                        holds, or empty
set -u
: "${VESTREL_BUILD:?}" "${VESTREL_VERSION:?}" "${VESTREL_PACKAGE_DIR:?}" "${VESTREL_SOURCE:?}"
arch=${VESTREL_WINEARCH:-win64}
with32=${VESTREL_WINDOWS_32BIT_EXE:-}
fail() { echo "FAIL $*" >&2; exit 1; }
for program in cpack cmake iconv x86_64-w64-mingw32-objdump; do
    command -v "$program" >/dev/null || fail "$program is not installed (deps.sh installs it)"
done

out=$VESTREL_PACKAGE_DIR
rm -rf "$out"
mkdir -p "$out" || fail "cannot make $out"
(cd "$VESTREL_BUILD" && cpack -G ZIP -B "$out") >"$out/cpack.log" 2>&1 || fail "cpack: $(cat "$out/cpack.log")"
top=vestrel-$VESTREL_VERSION-$arch
zip=$out/$top.zip
[ -f "$zip" ] || fail "no $zip: $(ls "$out")"
echo "ok   cpack -G ZIP gives $(basename "$zip")"

# Listed and unpacked with CMake's own archive support.
listing=$(cmake -E tar tf "$zip" | grep -v '/$' | sort)
expected=$(printf '%s\n' "$top/README.md" $(cd "$VESTREL_SOURCE" && ls docs/*.md docs/*.png | sed "s|^|$top/|") \
    "$top/settings.ini" "$top/vestrel.exe" ${with32:+"$top/vestrel32.exe"} | sort)
[ "$listing" = "$expected" ] || fail "the zip holds:
$listing
and not:
$expected"
echo "ok   one folder with vestrel.exe, settings.ini, the README, the docs pages and their pictures"

unpacked=$out/unpacked
mkdir -p "$unpacked" && (cd "$unpacked" && cmake -E tar xf "$zip") || fail "cannot unpack $zip"
cmp -s "$unpacked/$top/README.md" "$VESTREL_SOURCE/README.md" || fail "README.md differs from the source's"
for picture in terminal-dialog.png windows-dialog.png; do
    cmp -s "$unpacked/$top/docs/$picture" "$VESTREL_SOURCE/docs/$picture" || fail "docs/$picture differs"
done

# Windows programs of the build's word size that import only the system's
# DLLs.
check_program() {  # name, objdump's file format, what it is
    local exe=$unpacked/$top/$1 dll dlls
    x86_64-w64-mingw32-objdump -f "$exe" | grep -q "file format $2\$" || fail "$1 is not a $3"
    dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'a-z' 'A-Z' | sort -u)
    [ -n "$dlls" ] || fail "$1 imports nothing?"
    for dll in $dlls; do
        case "$dll" in
            KERNEL32.DLL | USER32.DLL | GDI32.DLL | MSVCRT.DLL | WS2_32.DLL | IPHLPAPI.DLL | ADVAPI32.DLL) ;;
            *) fail "$1 needs $dll, which Windows does not have" ;;
        esac
    done
    echo "ok   $1 ($3) imports only" $dlls
}
if [ "$arch" = win32 ]; then
    check_program vestrel.exe pei-i386 "32-bit Windows program"
else
    check_program vestrel.exe pei-x86-64 "64-bit Windows program"
fi
if [ -n "$with32" ]; then
    check_program vestrel32.exe pei-i386 "32-bit Windows program"
    # Stripping writes a new time stamp: the code and the resources are compared.
    for section in .text .rsrc; do
        x86_64-w64-mingw32-objcopy -O binary --only-section=$section "$unpacked/$top/vestrel32.exe" "$out/packed$section" &&
            x86_64-w64-mingw32-objcopy -O binary --only-section=$section "$with32" "$out/built$section" ||
            fail "cannot read $section of vestrel32.exe"
        [ -s "$out/built$section" ] && cmp -s "$out/packed$section" "$out/built$section" ||
            fail "vestrel32.exe's $section is not the 32-bit build's"
    done
fi

settings=$unpacked/$top/settings.ini
iconv -f UTF-8 -t UTF-8 "$settings" >/dev/null 2>&1 || fail "settings.ini is not UTF-8"
lines=$(wc -l <"$settings")
crlf=$(grep -c $'\r$' "$settings")
[ "$lines" -gt 0 ] && [ "$crlf" -eq "$lines" ] || fail "settings.ini: $crlf of $lines lines end in CR LF"
[ -z "$(tr -d '\r' <"$settings" | grep -v '^#' | grep -v '^$')" ] ||
    fail "settings.ini sets a value before the user fills it in"
tr -d '\r' <"$settings" | cmp -s - "$VESTREL_SOURCE/dist/windows/settings.ini" ||
    fail "settings.ini is not the example of dist/windows"
echo "ok   settings.ini: UTF-8, CR LF, comments only"
rm -rf "$unpacked"
echo passed
