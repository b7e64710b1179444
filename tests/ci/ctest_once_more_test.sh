#!/usr/bin/env bash
# .ci/ctest_once_more.sh on a small project: a test that passes only when
# run once more is named as flaky and logged, and does not fail the run;
# a test that fails twice fails it and is not called flaky.
# Usage: ctest_once_more_test.sh SOURCE_DIR
set -u
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
# FLAKY BROKEN | exit status | what the FLAKY line names ("" for no line)
while read -r flaky broken want_exit want_flaky; do
    [ "$want_flaky" = "-" ] && want_flaky=""
    build=$work/$flaky-$broken
    cmake -S "$source_dir/tests/ci/once_more_fixture" -B "$build" -DFLAKY="$flaky" -DBROKEN="$broken" >/dev/null ||
        { echo "FAIL: the fixture did not configure"; exit 1; }
    log=$work/flaky-$flaky-$broken.log
    out=$(VESTREL_FLAKY_LOG=$log "$source_dir/.ci/ctest_once_more.sh" here "$build" 2>&1)
    code=$?
    named=$(sed -n 's/^ctest_once_more.sh: here: FLAKY (failed, then passed once more): //p' <<<"$out")
    case=" FLAKY=$flaky BROKEN=$broken"
    bad=0
    if [ "$want_exit" = 0 ] && [ "$code" -ne 0 ]; then echo "FAIL:$case: exit $code, wanted 0"; bad=1; fi
    if [ "$want_exit" = 1 ] && [ "$code" -eq 0 ]; then echo "FAIL:$case: exit 0, wanted a failure"; bad=1; fi
    [ "$named" = "$want_flaky" ] || { echo "FAIL:$case: flaky named \"$named\", wanted \"$want_flaky\""; bad=1; }
    logged=$(cat "$log" 2>/dev/null)
    want_logged=""
    [ -n "$want_flaky" ] && want_logged="here: $want_flaky"
    [ "$logged" = "$want_logged" ] || { echo "FAIL:$case: logged \"$logged\", wanted \"$want_logged\""; bad=1; }
    if [ "$bad" -eq 0 ]; then echo "ok:$case"; else echo "$out"; status=1; fi
done <<'CASES'
OFF OFF 0 -
ON  OFF 0 flaky
ON  ON  1 flaky
OFF ON  1 -
CASES
exit "$status"
