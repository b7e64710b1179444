#!/usr/bin/env bash
# .ci/check_format.sh in a small repository that holds the tree's
# .clang-format: lines a change adds or alters are held to it, lines it
# leaves alone are not, and an uncommitted change counts as a change.
# Usage: check_format_test.sh SOURCE_DIR
set -u
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
# Two functions: one formatted, one written by hand long ago.
old_file='int Formatted(int a) { return a + 1; }

int ByHand( int a ){
  return a+1;
}
'
# name | "commit" or "worktree" | exit wanted | the new text of the file
check_case() {
    local name=$1 how=$2 want=$3 text=$4
    local repo=$work/$name
    mkdir -p "$repo" && cd "$repo" || exit 1
    git init -q && git config user.email t@example.invalid && git config user.name t
    cp "$source_dir/.clang-format" . && printf '%s' "$old_file" >code.cpp
    git add -A && git commit -qm old
    if [ "$how" = worktree ]; then echo notes >notes.txt && git add notes.txt && git commit -qm notes; fi
    printf '%s' "$text" >code.cpp
    if [ "$how" = commit ]; then git commit -qam new; fi
    out=$("$source_dir/.ci/check_format.sh" 2>&1)
    code=$?
    if { [ "$want" = 0 ] && [ "$code" -ne 0 ]; } || { [ "$want" = 1 ] && [ "$code" -eq 0 ]; }; then
        echo "FAIL: $name: exit $code, wanted $want"; echo "$out"; status=1
    elif [ "$want" = 1 ] && ! grep -q "code.cpp" <<<"$out"; then
        echo "FAIL: $name: the file is not named"; echo "$out"; status=1
    else
        echo "ok: $name"
    fi
}
check_case formatted_line commit 0 "${old_file}
int Added(int b) { return b * 2; }
"
check_case misformatted_line commit 1 "${old_file}
int Added( int b ) {return b*2;}
"
check_case old_lines_left_alone commit 0 "int Formatted(int a) { return a + 2; }

int ByHand( int a ){
  return a+1;
}
"
check_case misformatted_in_work_tree worktree 1 "int Formatted(int a) {return a+2;}

int ByHand( int a ){
  return a+1;
}
"
exit "$status"
