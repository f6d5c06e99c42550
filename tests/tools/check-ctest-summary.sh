#!/usr/bin/env bash
# The test command's summary of a tree's ctest log (tools/ctest-summary.sh)
# on a saved log: a skipped test named with the reason its output gives, and
# a failed test's "file:line: Failure" line with the values after it, though
# they stand more than 25 lines before the end of its output, and without
# the next test's "Start" line; no line of a failed test's output shown
# twice (a short output lies all within its last 25 lines), and of the lines
# after a failure only those of GoogleTest's message: the values, and the
# test's own message where a "Google Test trace:" closes it, not what the
# test printed next.
#
#   check-ctest-summary.sh SUMMARY-SCRIPT FIXTURE-DIR
set -uo pipefail
out=$(bash "$1" "$2/ctest.log" "$2/junit.xml")
bad=0
expect() {
  grep -qxF -- "$1" <<<"$out" || { echo "missing: $1"; bad=1; }
}
expect_once() {
  local n
  n=$(grep -cxF -- "$1" <<<"$out")
  [ "$n" -eq 1 ] || { echo "shown $n times, not once: $1"; bad=1; }
}
expect_none() {
  grep -qxF -- "$1" <<<"$out" && { echo "shown, though no part of the failure's message: $1"; bad=1; }
}
expect "50% tests passed, 2 tests failed out of 4"
expect "  mailbox.SuiteTest.Skips: the firmware answers without the mailbox here"
expect "  /src/tests/SuiteTest.cpp:42: Failure"
expect "      Which is: 24"
expect "  ... the end of its output:"
expect "  trace line 40 of the run"
expect_none "  trace line 1 of the run"
expect_none "  trace line 12 of the run"
for line in "  /src/tests/SuiteTest.cpp:57: Failure" "  Expected: true" "  the program said:" \
  "  /src/tests/SuiteTest.cpp:50: case /X" "  the program's next run"; do
  expect_once "$line"
done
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
