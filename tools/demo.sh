#!/usr/bin/env bash
# Builds the 64-bit Linux program and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh"
cmake -S "$root" -B "$root/build/linux64" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/linux64" -j "$(nproc)" --target MovraneLnx64 >/dev/null
exec "$root/build/linux64/MovraneLnx64" "$@"
