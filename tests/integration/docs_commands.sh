#!/usr/bin/env bash
# The docs' commands run as written: every ```sh block of README.md and
# docs/*.md must be marked <!-- runnable --> on the line before it, and each
# runs, in the order of its page, in a scratch folder of that page (its
# HOME too) with the build installed on the PATH, inside a private user,
# mount, PID and network namespace (loopback up), so that its servers are
# private and end with it. A block that fails fails the test. The commands
# that need systemd or root of the machine stay in indented blocks, and the
# pages name the test that covers them. No page tells anyone to use sudo,
# which Debian does not have by default.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
: "${VESTREL_BUILD:?VESTREL_BUILD must name the build directory}"
work=$(mktemp -d "${TMPDIR:-/tmp}/vestrel-docs.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $1"; exit 1; }
pass() { echo "ok: $1"; }

cd "$source_dir" || fail "no source tree"
pages=(README.md docs/*.md)
grep -nE '(^|[^[:alnum:]_-])sudo[[:space:]]+[-[:alnum:]]' "${pages[@]}" && fail "the docs put sudo before a command (above)"

cmake --install "$VESTREL_BUILD" --prefix "$work/prefix" >"$work/install.log" 2>&1 || fail "install: $(cat "$work/install.log")"

ran=0
for page in "${pages[@]}"; do
    name=$(basename "$page" .md)
    # Each block into $work/NAME.N.sh, listed in order in $work/NAME.list; a
    # ```sh block without the mark is an error. A ``` block marked
    # <!-- output --> is what the runnable block before it prints, into
    # $work/NAME.N.sh.expected.
    awk -v out="$work/$name" -v page="$page" '
        /^```sh[[:space:]]*$/ {
            if (previous !~ /^<!-- runnable -->$/) { print page ":" NR ": a sh block not marked runnable"; bad = 1 }
            inside = 1; count++; file = out "." count ".sh"; printf "" > file; print file > (out ".list")
            previous = $0; next
        }
        /^```[[:space:]]*$/ && !inside && previous ~ /^<!-- output -->$/ {
            if (!count) { print page ":" NR ": an output block before any runnable one"; bad = 1 }
            inside = 1; file = out "." count ".sh.expected"; printf "" > file; previous = $0; next
        }
        inside && /^```[[:space:]]*$/ { inside = 0; close(file); previous = $0; next }
        inside { print > file }
        { previous = $0 }
        END { exit bad }' "$page" >"$work/marks" || fail "$(cat "$work/marks")"
    blocks=$(cat "$work/$name.list" 2>/dev/null)
    [ -n "$blocks" ] || continue
    mkdir -p "$work/run-$name"
    # The page's blocks in one namespace, one after the other, each in a
    # shell of its own with -e: a server one block starts serves the next.
    timeout 180 unshare -rmnpf --mount-proc --kill-child env -i PATH="$work/prefix/bin:/usr/bin:/bin:/usr/sbin:/sbin" \
        HOME="$work/run-$name" LC_ALL=C.UTF-8 bash -c '
            cd "$HOME" && ip link set lo up || exit 1
            for block in "$@"; do
                bash -e "$block" >"$block.out" 2>&1 || { echo "$block"; exit 1; }
            done' bash $blocks >"$work/failed" 2>&1
    code=$?
    if [ "$code" != 0 ]; then
        block=$(head -1 "$work/failed")
        [ -f "$block" ] || fail "$page: its blocks could not be run (exit $code): $(cat "$work/failed")"
        fail "$page, block $(basename "$block" .sh | cut -d. -f2) failed:
$(cat "$block")
--- it said:
$(cat "$block.out")"
    fi
    # What a block prints is what its page shows: line by line, where
    # "..." in the page stands for the rest of the line.
    for block in $blocks; do
        [ -f "$block.expected" ] || continue
        while IFS= read -r expected <&3 && { IFS= read -r actual <&4 || actual="(nothing)"; }; do
            case "$expected" in
                *...*) [ "${actual#"${expected%%...*}"}" != "$actual" ] ;;
                *) [ "$actual" = "$expected" ] ;;
            esac || fail "$page, block $(basename "$block" .sh | cut -d. -f2) printed \"$actual\" where the page shows \"$expected\""
        done 3<"$block.expected" 4<"$block.out"
        [ "$(wc -l <"$block.out")" = "$(wc -l <"$block.expected")" ] \
            || fail "$page, block $(basename "$block" .sh | cut -d. -f2) printed $(wc -l <"$block.out") lines where the page shows $(wc -l <"$block.expected"): $(cat "$block.out")"
    done
    ran=$((ran + $(wc -w <<<"$blocks")))
done
[ "$ran" -gt 0 ] || fail "no runnable block found"
pass "$ran runnable blocks of the docs ran as written; no page says sudo"
