#!/usr/bin/env bash
# Builds every deliverable and runs every test: the 64-bit Linux build (with
# the benchmarks built, not run), the same under AddressSanitizer and
# UndefinedBehaviorSanitizer, the 32-bit Linux build, the shared core
# built freestanding for UEFI x64 and IA-32, and a bounded run of each fuzz
# target. Ends with "N passed, N failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-deps.sh" || { echo "0 passed, 1 failed"; exit 1; }

jobs=$(nproc)
passed=0
failed=0
skipped=0

# name, then cmake arguments
run_tree() {
  local name=$1
  shift
  local dir="$root/build/$name"
  echo "=== $name"
  if ! cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"
    echo "$name: configure failed"
    failed=$((failed + 1))
    return
  fi
  if ! cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1; then
    grep -E 'error|Error' "$dir.build.log" | head -40
    echo "$name: build failed"
    failed=$((failed + 1))
    return
  fi
  local log="$dir.ctest.log"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600) >"$log" 2>&1
  grep -E 'tests passed|Failed|\*\*\*' "$log" | tail -40
  local summary total bad
  summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$summary" ]; then
    echo "$name: no test summary"
    tail -40 "$log"
    failed=$((failed + 1))
    return
  fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$summary")
  bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  # ctest counts a skipped test as passed; count it apart.
  local skip
  skip=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" || true)
  passed=$((passed + total - bad - skip))
  failed=$((failed + bad))
  skipped=$((skipped + skip))
}

mkdir -p "$root/build"
run_tree linux64
run_tree linux64-sanitize -DKIV_BENCHMARKS=OFF \
  "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"
run_tree linux32 --toolchain "$root/cmake/linux32.cmake"
run_tree uefi-x64 --toolchain "$root/cmake/uefi-x64.cmake"
run_tree uefi-ia32 --toolchain "$root/cmake/uefi-ia32.cmake"
run_tree fuzz --toolchain "$root/cmake/fuzz.cmake"

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
