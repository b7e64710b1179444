#!/usr/bin/env bash
# Every ctest label that the README names selects tests: each label given
# for this build tree selects at least one test there, and every `-L NAME`
# in the README is one of the labels of this tree or of the other build's.
# Usage: ctest_labels.sh BUILD_DIR README "THIS TREE'S LABELS" "OTHER BUILD'S LABELS"
# (the docs/ pages beside the README are read with it)
set -u
build=$1 readme=$2 here_labels=$3 other_labels=$4
fail() { echo "FAIL: $1"; exit 1; }
for label in $here_labels; do
    listing=$(ctest --test-dir "$build" -N -L "^$label\$" 2>&1) || fail "ctest -N -L $label failed: $listing"
    count=$(sed -n 's/^Total Tests: //p' <<<"$listing")
    [ -n "$count" ] && [ "$count" -gt 0 ] || fail "ctest -L $label selects no test in $build"
    echo "ok: -L $label selects $count tests"
done
named=$(grep -ohE 'ctest [^`]*-L [a-z0-9_]+' "$readme" "$(dirname "$readme")"/docs/*.md | sed -E 's/.*-L //' | sort -u)
[ -n "$named" ] || fail "the README names no label (the pattern no longer matches its commands?)"
for label in $named; do
    case " $here_labels $other_labels " in
        *" $label "*) ;;
        *) fail "the README names the label $label, which no build's check covers" ;;
    esac
done
echo "ok: the README's labels ($(echo $named)) are all covered"
