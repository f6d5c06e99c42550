#!/usr/bin/env bash
# Summarises a tree's ctest log (ctest --output-on-failure) for the test
# command's output: the summary line, each skipped test with the reason its
# own output gives, and each failed test with its failure lines (the
# "file:line: Failure" line and what follows it, from the test's own
# output), then the end of that output.
#
#   tools/ctest-summary.sh CTEST-LOG [JUNIT-XML]
#
# JUNIT-XML is the same run's --output-junit file, where ctest keeps the
# output of the tests that passed or skipped; without it a skipped test is
# named without its reason.
set -uo pipefail
log=$1
junit=${2:-}

# The reason in a skipped test's own output: GoogleTest prints
# "file:line: Skipped" and the reason on the lines after it.
skip_reason() {
  python3 - "$1" "$2" <<'EOF'
import sys
import xml.etree.ElementTree as tree
for case in tree.parse(sys.argv[1]).getroot().iter("testcase"):
    if case.get("name") != sys.argv[2]:
        continue
    lines = (case.findtext("system-out") or "").splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            why = []
            for more in lines[i + 1:]:
                if more.startswith("["):
                    break
                if more.strip():
                    why.append(more.strip())
            print(" ".join(why) or "(no reason given)")
            break
    break
EOF
}

grep -E '^[0-9]+% tests passed' "$log"

# ctest's list of the tests that did not run: "  123 - name (Skipped)".
mapfile -t skipped < <(sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/p' "$log")
if [ ${#skipped[@]} -gt 0 ]; then
  echo "Skipped (${#skipped[@]}):"
  for name in "${skipped[@]}"; do
    reason="(no reason found: see its output)"
    if [ -n "$junit" ] && [ -f "$junit" ]; then
      found=$(skip_reason "$junit" "$name")
      [ -z "$found" ] || reason=$found
    fi
    echo "  $name: $reason"
  done
fi

sed -n '/^The following tests FAILED:/,$p' "$log" | head -40

# Each failed test's output: with ctest -j the tests' outputs follow their
# result lines, and the next test's "Start" line or result ends one.
awk '
  function flush(  i, from, shown, after) {
    if (!keep) return
    print "--- " head
    # The failure lines themselves, wherever they stand in the output.
    shown = 0
    for (i = 0; i < count && shown < 40; i++) {
      if (lines[i] ~ /: Failure$/ || lines[i] ~ /^\[  FAILED  \] .* \([0-9]+ ms\)$/ || lines[i] ~ /: error: / ||
          lines[i] ~ /ERROR: (Address|Leak|Undefined)Sanitizer/ || lines[i] ~ /runtime error:/) {
        print "  " lines[i]
        shown++
        # What GoogleTest prints after a Failure line, up to its next line
        # of its own: the values compared and the message of the test (its
        # first 12 lines).
        if (lines[i] ~ /: Failure$/) {
          after = 0
          while (i + 1 < count && lines[i + 1] !~ /^\[/ && lines[i + 1] !~ /: Failure$/ && after++ < 12) {
            i++
            print "  " lines[i]
            shown++
          }
        }
      }
    }
    print "  ... the end of its output:"
    from = count > 25 ? count - 25 : 0
    for (i = from; i < count; i++) print "  " lines[i]
    keep = 0
  }
  /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / {
    flush()
    keep = ($0 ~ /\*\*\*(Failed|Timeout|Exception)/)
    count = 0
    if (keep) head = $0
    next
  }
  /^ *Start +[0-9]+: / { flush(); next }
  /^[0-9]+% tests passed/ { flush(); keep = 0 }
  keep { lines[count++] = $0 }
  END { flush() }' "$log" | head -300
