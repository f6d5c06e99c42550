#!/usr/bin/env bash
# Builds every layer probe of the tree in one go and checks each outcome:
# "ok" probes compile; "refused" probes fail because their header is not
# found (any other failure is a broken probe, not a proof).
# Arguments: the probes' build directory, then probe:header:expectation triples; a
# probe's target is kiv_layer_probe_<probe>, its source <probe>.cpp.
set -uo pipefail
tree=$1
shift
targets=()
for row in "$@"; do
  targets+=("kiv_layer_probe_${row%%:*}")
done
# Keep going past the refused probes; each one's result is read below. With
# make, the probes' own rules are run alone (the libraries they mirror need
# not be up to date for this).
if [ -f "$tree/Makefile" ]; then
  output=$(make -C "$tree" -k "${targets[@]/%//fast}" 2>&1)
else
  output=$(cmake --build "$tree" --target "${targets[@]}" -- -k 0 2>&1)
fi
failures=0
for row in "$@"; do
  IFS=: read -r probe header expected <<<"$row"
  object=$(find "$tree" -path "*/kiv_layer_probe_${probe}.dir/*" -name "${probe}.cpp.o" | head -n 1)
  if [ "$expected" = ok ]; then
    if [ -z "$object" ]; then
      echo "FAIL $probe: $header should be visible"
      grep -E "${probe}\.cpp.*error" <<<"$output" | head -5
      failures=$((failures + 1))
    fi
  elif [ -n "$object" ]; then
    echo "FAIL $probe: $header is visible against the direction of the packages"
    failures=$((failures + 1))
  elif ! grep -qE "${probe}\.cpp:1:[0-9]+: fatal error: ${header//./\\.}: No such file or directory" <<<"$output"; then
    echo "FAIL $probe: failed for another reason than the missing $header"
    grep -E "${probe}\.cpp.*error" <<<"$output" | head -5
    failures=$((failures + 1))
  fi
done
echo "$# probes, $failures failed"
[ $failures -eq 0 ]
