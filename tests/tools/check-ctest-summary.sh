#!/usr/bin/env bash
# The test command's summary of a tree's ctest log (tools/ctest-summary.sh)
# on a saved log: a skipped test named with the reason its output gives, and
# a failed test's "file:line: Failure" line with the values after it, though
# they stand more than 25 lines before the end of its output, and without
# the next test's "Start" line.
#
#   check-ctest-summary.sh SUMMARY-SCRIPT FIXTURE-DIR
set -uo pipefail
out=$(bash "$1" "$2/ctest.log" "$2/junit.xml")
bad=0
expect() {
  grep -qxF -- "$1" <<<"$out" || { echo "missing: $1"; bad=1; }
}
expect "67% tests passed, 1 tests failed out of 3"
expect "  mailbox.SuiteTest.Skips: the firmware answers without the mailbox here"
expect "  /src/tests/SuiteTest.cpp:42: Failure"
expect "      Which is: 24"
expect "  ... the end of its output:"
expect "  trace line 40 of the run"
if grep -qF "Start  4" <<<"$out"; then
  echo "the next test's Start line is in the excerpt"
  bad=1
fi
# The failure line comes before the tail, where the tail alone has lost it.
failure=$(grep -nF ":42: Failure" <<<"$out" | head -1 | cut -d: -f1)
tail_at=$(grep -nF "... the end of its output:" <<<"$out" | head -1 | cut -d: -f1)
if [ -z "$failure" ] || [ -z "$tail_at" ] || [ "$failure" -ge "$tail_at" ]; then
  echo "the failure line does not come before the end of the output"
  bad=1
fi
[ "$bad" -eq 0 ] || { echo "--- the summary:"; echo "$out"; }
exit "$bad"
