#!/usr/bin/env bash
# Builds the 64-bit Linux program for the simulated machine, makes a fresh
# simulated machine and runs the utility on it with the given words. The real
# machine is never touched: the simulated program reaches only the machine
# directory. What the run did to the machine is in its trace.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh" demo
# A tree of its own, without the tests and benchmarks and what they need.
build="$root/build/demo"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_TESTS=OFF -DKIV_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target MovraneLnx64-sim mkmachine >/dev/null
machine="$root/build/demo-machine"
rm -rf "$machine"
"$build/mkmachine" "$machine" >/dev/null
status=0
MOVRANE_SIM_MACHINE="$machine" "$build/MovraneLnx64-sim" "$@" </dev/null || status=$?
echo
echo "--- exit status $status; the simulated machine's trace ($machine/trace.log):"
cat "$machine/trace.log"
exit "$status"
