#!/usr/bin/env bash
# Compiles every layer probe of the tree and checks each outcome: "ok"
# probes compile; "refused" probes fail because their header is not found
# (any other failure is a broken probe, not a proof). The probes are
# compiled here, not by the build system, so the check reads the same
# compiler messages whichever generator made the tree.
# Arguments: the probes' directory (<probe>.cpp and the include options in
# <probe>.rsp), the compiler, its options as one ;-separated list, then
# probe:header:expectation triples.
set -uo pipefail
dir=$1
compiler=$2
IFS=';' read -r -a options <<<"$3"
shift 3
failures=0
for row in "$@"; do
  IFS=: read -r probe header expected <<<"$row"
  output=$("$compiler" "${options[@]}" "@$dir/$probe.rsp" -fsyntax-only "$dir/$probe.cpp" 2>&1)
  compiled=$?
  if [ "$expected" = ok ]; then
    if [ $compiled -ne 0 ]; then
      echo "FAIL $probe: $header should be visible"
      grep -E "error" <<<"$output" | head -5
      failures=$((failures + 1))
    fi
  elif [ $compiled -eq 0 ]; then
    echo "FAIL $probe: $header is visible against the direction of the packages"
    failures=$((failures + 1))
  elif ! grep -qE "${probe}\.cpp:1:[0-9]+: fatal error: ${header//./\\.}: No such file or directory" <<<"$output"; then
    echo "FAIL $probe: failed for another reason than the missing $header"
    grep -E "error" <<<"$output" | head -5
    failures=$((failures + 1))
  fi
done
echo "$# probes, $failures failed"
[ $failures -eq 0 ]
