#!/usr/bin/env bash
# The C++ lines that a change adds or alters, against .clang-format. Only
# those lines: the older code was formatted by hand, and a file is not to be
# reformatted because one line of it changed. The change is the work tree
# against BASE (by default HEAD^1, which for a merge is all that the merged
# branch brings). Prints what clang-format would write instead and fails.
# Usage: check_format.sh [BASE]
set -euo pipefail
cd "$(git rev-parse --show-toplevel)"
base=${1:-HEAD^1}
if ! git rev-parse -q --verify "$base^{commit}" >/dev/null; then
    echo "check_format.sh: no commit $base to compare with, nothing checked"
    exit 0
fi
changes=$(git diff -U0 --no-color "$base" -- '*.cpp' '*.h' | clang-format-diff-14 -p1)
if [ -n "$changes" ]; then
    printf '%s\n' "$changes"
    echo "check_format.sh: the changed lines above are not as .clang-format has them;" \
        "git diff -U0 $base | clang-format-diff-14 -p1 -i writes them so" >&2
    exit 1
fi
echo "check_format.sh: the changed C++ lines since $base are formatted"
