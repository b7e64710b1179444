#!/usr/bin/env bash
# Runs ctest, then runs once more the tests that failed. A test that passes
# only the second time is named as flaky on the output (and appended to
# $VESTREL_FLAKY_LOG when that is set) instead of passing unseen; one that
# fails twice fails the run.
# Usage: ctest_once_more.sh STAGE BUILD_DIR [CTEST OPTION...]
set -uo pipefail
stage=$1 build=$2
shift 2
ctest --test-dir "$build" "$@" && exit 0
failed_log=$build/Testing/Temporary/LastTestsFailed.log
# No list: ctest itself failed (no tests, a bad option), which no rerun mends.
[ -s "$failed_log" ] || exit 1
first=$(cut -d: -f2- "$failed_log")
echo "ctest_once_more.sh: $stage: running once more: $(echo $first)"
ctest --test-dir "$build" --rerun-failed "$@"
status=$?
still=""
[ "$status" -eq 0 ] || still=$(cut -d: -f2- "$failed_log")
flaky=$(comm -23 <(sort <<<"$first") <(sort <<<"$still") | tr '\n' ' ')
flaky=${flaky% }
if [ -n "$flaky" ]; then
    echo "ctest_once_more.sh: $stage: FLAKY (failed, then passed once more): $flaky"
    if [ -n "${VESTREL_FLAKY_LOG:-}" ]; then echo "$stage: $flaky" >>"$VESTREL_FLAKY_LOG"; fi
fi
exit "$status"
