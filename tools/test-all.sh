#!/usr/bin/env bash
# Checks the sources' layout (tools/check-format.sh), then builds every
# deliverable and runs every test: the 64-bit Linux build as a release is
# built (every target; the benchmarks built, not run), the 64-bit build
# under AddressSanitizer and
# UndefinedBehaviorSanitizer, the 32-bit Linux build, the UEFI shell
# applications for x64 and IA-32 (each tree also boots OVMF once under
# QEMU with them), and a bounded run of each fuzz target; the utility driver
# in QEMU guests of both widths. The guests run in the background behind the
# next stage's build, one at a time. Ends with
# "N passed, N failed, N skipped".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

jobs=$(nproc)
passed=0
failed=0
skipped=0

# name, then optionally --tests-behind (run the tests in the background,
# behind the next stage's build: see collect), then cmake arguments
run_tree() {
  local name=$1
  shift
  local behind=0
  if [ "${1:-}" = --tests-behind ]; then
    behind=1
    shift
  fi
  local dir="$root/out/$name"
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
  if [ "$behind" = 1 ]; then
    # One test at a time: the guest beside the next build, never two.
    behind_start "$name" test_tree "$name" 1
  else
    test_tree "$name" "$jobs"
    count_result "$name"
  fi
}

# Runs a built tree's tests: the summary and what failed on standard output,
# the counts in out/<name>.result ("passed failed skipped").
test_tree() {
  local name=$1 test_jobs=$2
  local dir="$root/out/$name"
  echo "0 1 0" >"$dir.result"
  local log="$dir.ctest.log"
  (cd "$dir" && ctest -j "$test_jobs" --output-on-failure --timeout 600 \
    --output-junit "$dir.ctest.xml") >"$log" 2>&1
  # The summary, each skipped test and why, and each failed test with its
  # failure lines and the end of its output: where a clean clone's run is
  # all there is to go by, that is what says why (the full output of each
  # failure is in the log).
  "$root/tools/ctest-summary.sh" "$log" "$dir.ctest.xml"
  local summary total bad
  summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$summary" ]; then
    echo "$name: no test summary"
    tail -40 "$log"
    return
  fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$summary")
  bad=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  # ctest counts a skipped test as passed; count it apart.
  local skip
  skip=$(grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$' "$log" || true)
  echo "$((total - bad - skip)) $bad $skip" >"$dir.result"
}

# Adds a stage's counts (out/<name>.result) to the totals.
count_result() {
  local p=0 f=1 s=0
  [ -f "$root/out/$1.result" ] && read -r p f s <"$root/out/$1.result"
  passed=$((passed + p))
  failed=$((failed + f))
  skipped=$((skipped + s))
}

# --- tests behind the next build ---------------------------------------------
# The QEMU guests spend their time in one emulator thread: started in the
# background, they run while the next stage compiles on the cores, so a
# 2-core machine carries at most the one waiting guest beside its build.
# collect waits for them, prints what they printed, and counts their result.
behind_pid=
behind_name=
behind_start() {
  collect
  behind_name=$1
  shift
  (
    started=$SECONDS
    "$@"
    echo $((SECONDS - started)) >"$root/out/$behind_name.behind.time"
  ) >"$root/out/$behind_name.behind.log" 2>&1 &
  behind_pid=$!
}
collect() {
  [ -n "$behind_pid" ] || return 0
  wait "$behind_pid"
  echo "=== $behind_name (ran behind the build)"
  cat "$root/out/$behind_name.behind.log"
  count_result "$behind_name"
  stages+=("$(printf '%-30s %6s %8s' "$behind_name (behind)" "($(cat "$root/out/$behind_name.behind.time" 2>/dev/null))" -)")
  behind_pid=
}

# --- driver guest ----------------------------------------------------------
# The utility driver in Debian's kernel under QEMU (software emulation):
# the module built warning-free against the kernel's headers, its case
# table and a run of the static utility in a busybox initramfs. Tree name
# (linux64 or linux32), then the QEMU program; a guest that does not finish
# in time fails.
run_driver_guest() {
  local tree=$1 qemu=$2
  local dir="$root/out/$tree" name="driver-guest-$tree"
  # The guest runs behind a build: collect prints its "===" line.
  echo "0 1 0" >"$root/out/$name.result"
  if ! cmake --build "$dir" --target kiv_driver_guest -j "$jobs" >"$root/out/$name.build.log" 2>&1; then
    grep -E 'error|Error|warning' "$root/out/$name.build.log" | head -40
    echo "$name: build failed"
    return
  fi
  local out summary
  out=$(bash "$root/tests/qemu/run-driver-guest.sh" "$dir/guest/vmlinuz" "$dir/guest/initramfs.cpio.gz" \
    "$root/out/$name.log" 300 "$qemu")
  echo "$out" | tail -n 20
  summary=$(tail -n 1 <<<"$out" | sed -nE 's/^([0-9]+) passed, ([0-9]+) failed$/\1 \2/p')
  if [ -z "$summary" ]; then
    echo "$name: no result"
    return
  fi
  echo "$summary 0" >"$root/out/$name.result"
}
# --- end of driver guest -----------------------------------------------------

# Runs the command and says how long it took; the table at the end lists
# every stage.
stages=()
# CPU seconds (user and system) of every process this script has waited for:
# on a busy machine the wall time says little, the CPU time what a quiet
# machine of N cores needs (about CPU / N where the stage keeps them busy).
cpu_seconds() {
  times >"$root/out/.times"  # in this shell: a subshell would count only its own
  cpu=$(awk 'END { t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } printf "%d", t }' \
    "$root/out/.times")
}
timed() {
  local started=$SECONDS cpu_started stage=${2:-}
  [ "$1" = collect ] && stage="wait $behind_name"
  cpu_seconds
  cpu_started=$cpu
  "$@"
  cpu_seconds
  local took=$((SECONDS - started)) used=$((cpu - cpu_started))
  echo "--- $1 $stage: $took s, CPU $used s"
  stages+=("$(printf '%-30s %6d %8d' "$stage" "$took" "$used")")
}

mkdir -p "$root/out"
all_started=$SECONDS
# The packages and the guests' kernels (on a fresh machine a few minutes)
# count in the total.
install_packages() {
  "$root/tools/install-deps.sh" && return 0
  echo "0 passed, 1 failed"
  exit 1
}
timed install_packages install-deps
# The layout of the sources, before any tree: a file that differs from
# .clang-format fails the command.
echo "=== format"
if "$root/tools/check-format.sh"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi
# The whole 64-bit tree as a release is built, every target: -O3 inlines
# deeper and GCC's optimiser finds other things to warn about, so a release
# build that breaks fails here; the sanitizer and 32-bit trees are
# RelWithDebInfo. A Release tree beside a RelWithDebInfo one would compile
# every file once more; without debug information the Release tree takes
# about the CPU time the RelWithDebInfo tree took with the test programs'
# own code at -g0.
timed run_tree linux64 -DCMAKE_BUILD_TYPE=Release
# The trees after the first make their end-to-end tests' machines and
# configured programs with its tools: they are the same machines, made by a
# native program instead of one under a sanitizer or the 32-bit emulator.
host_tools=-DKIV_HOST_TOOLS_DIR="$root/out/linux64"
# The driver's guest runs while the sanitizer tree builds.
behind_start driver-guest-linux64 run_driver_guest linux64 qemu-system-x86_64
# Address and undefined-behaviour sanitizers over every unit and end-to-end
# test, with the same warnings-as-errors as the other trees. -O1 with line
# tables is what the sanitizers want, and compiles the tests in a third of
# the time -O2 with full debug information takes. The tests' own code at
# -Og: instrumented at -O1 it took more than twice as long to compile, and
# the tests run as fast.
timed run_tree linux64-sanitize -DKIV_BENCHMARKS=OFF "$host_tools" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  -DKIV_TEST_CODE_OPTIONS=-Og \
  "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"
timed collect
# The tests' own code lighter (-Og compiles it in two thirds of the time
# -O1 takes). -Og does not look for null dereferences, and the 64-bit
# Release tree has that warning and the bounds warnings off for the tests'
# own code (GCC 12's false ones at -O3, tests/CMakeLists.txt): a
# RelWithDebInfo build checks the tests' code for them at -O2, this
# command does not.
timed run_tree linux32 --toolchain "$root/cmake/linux32.cmake" "$host_tools" "-DKIV_TEST_CODE_OPTIONS=-Og;-g0"
behind_start driver-guest-linux32 run_driver_guest linux32 qemu-system-i386
# The UEFI trees' test applications run on machines the linux64 tree's
# tools make, and are compared with its simulated program. Their tests boot
# OVMF: each tree's run behind the next tree's build.
timed run_tree uefi-x64 --tests-behind --toolchain "$root/cmake/uefi-x64.cmake" "$host_tools"
timed run_tree uefi-ia32 --tests-behind --toolchain "$root/cmake/uefi-ia32.cmake" "$host_tools"
timed run_tree fuzz --toolchain "$root/cmake/fuzz.cmake"
timed collect

echo "=== stage times (s)"
printf '%-30s %6s %8s\n' stage wall CPU
printf '%s\n' "${stages[@]}"
cpu_seconds
printf '%-30s %6d %8d\n' total $((SECONDS - all_started)) "$cpu"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
