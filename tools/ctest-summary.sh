#!/usr/bin/env bash
# Summarises a tree's ctest log (ctest --output-on-failure) for the test
# command's output: the summary line, each skipped test with the reason its
# own output gives, and each failed test with its failure lines (the
# "file:line: Failure" line and GoogleTest's message after it, from the
# test's own output), then the rest of the end of that output.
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
  function failure_line(line) {
    return line ~ /: Failure$/ || line ~ /^\[  FAILED  \] .* \([0-9]+ ms\)$/ || line ~ /: error: / ||
      line ~ /ERROR: (Address|Leak|Undefined)Sanitizer/ || line ~ /runtime error:/
  }
  # The lines of GoogleTest'"'"'s own message after the Failure line at "at":
  # the assertion'"'"'s first line, then its values ("  status",
  # "    Which is: 24", "  Actual: false", "Expected: true") and a diff of
  # strings, up to values_end. What the test adds to the message stands after
  # them, unmarked, like anything the test prints next: only a
  # "Google Test trace:" (at trace_at, with its "file:line: " lines) shows
  # where it ends. Returns the message'"'"'s last line (for a failure line of
  # another kind, "at" itself).
  function message_end(at,  i, diff) {
    values_end = at
    trace_at = -1
    if (lines[at] !~ /: Failure$/ || at + 1 >= count || lines[at + 1] ~ /^\[/ || lines[at + 1] ~ /: Failure$/) return at
    i = at + 1
    diff = 0
    while (i + 1 < count && (lines[i + 1] ~ /^ / || lines[i + 1] ~ /^(Expected|Value of|Which is|With diff):/ ||
                             (diff && lines[i + 1] ~ /^(@@|[-+])/))) {
      i++
      if (lines[i] ~ /^With diff:/) diff = 1
    }
    values_end = i
    for (at = i + 1; at < count && lines[at] !~ /^\[/ && lines[at] !~ /: Failure$/; at++) {
      if (lines[at] == "Google Test trace:") {
        trace_at = at
        for (i = at; i + 1 < count && lines[i + 1] ~ /^[^ ]+:[0-9]+: / && lines[i + 1] !~ /: Failure$/; i++) {}
        break
      }
    }
    return i
  }
  function flush(  i, j, end, from, shown, header, cut) {
    if (!keep) return
    print "--- " head
    # ctest'"'"'s empty line before its summary follows the last test'"'"'s output.
    while (count > 0 && lines[count - 1] == "") count--
    # The failure lines themselves, wherever they stand in the output, each
    # Failure line with its message (of what the test adds to it, the first
    # 12 lines). No line is shown twice: a short output lies all within its
    # end below.
    split("", done)
    shown = 0
    for (i = 0; i < count && shown < 40; i++) {
      if (!failure_line(lines[i])) continue
      end = message_end(i)
      cut = 0
      for (j = i; j <= end && shown < 40; j++) {
        if (j > values_end + 12 && (trace_at < 0 || j < trace_at)) {
          if (!cut++) print "  [...]"
          continue
        }
        print "  " lines[j]
        done[j] = 1
        shown++
      }
      i = end
    }
    from = count > 25 ? count - 25 : 0
    header = 0
    for (i = from; i < count; i++) {
      if (i in done) continue
      if (!header++) print "  ... the end of its output:"
      print "  " lines[i]
    }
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
