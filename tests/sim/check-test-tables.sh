#!/usr/bin/env bash
# check-test-tables.sh SHIPPED SIMULATED TEST_PROGRAM...
# Fails when a shipped or plainly simulated program carries the test tables
# that queue the ROM-hole items. Each test program is the control: it must
# carry their mark, or the check proves nothing.
set -uo pipefail
mark='test tables: ROM-hole items queued'
shipped=$1
simulated=$2
shift 2
status=0

# grep reads to the end: with pipefail, strings cut off early would fail the test.
carries() { strings -a "$1" | grep -F "$mark" >/dev/null; }

for program in "$shipped" "$simulated" "$@"; do
  if [ ! -f "$program" ]; then
    echo "$program is missing: the check is blind"
    status=1
  fi
done
for program in "$@"; do
  if ! carries "$program"; then
    echo "$program shows no test-table mark: the check is blind"
    status=1
  fi
done
for program in "$shipped" "$simulated"; do
  if carries "$program"; then
    echo "$program carries the test tables that queue the ROM-hole items"
    status=1
  fi
done

[ $status -eq 0 ] && echo "no shipped program queues the ROM-hole items"
exit $status
