#!/usr/bin/env bash
# Boots the Debian kernel with the guest initramfs under QEMU (software
# emulation, no KVM) and reports the guest's result as its last line,
# "N passed, N failed". A guest that does not end within the time limit,
# or ends without its result, fails.
#   run-driver-guest.sh VMLINUZ INITRAMFS LOG [TIMEOUT_SECONDS [QEMU]]
set -uo pipefail
kernel=$1 initramfs=$2 log=$3 limit=${4:-240} qemu=${5:-qemu-system-x86_64}
# Two processors, as the machines the driver runs on have: threads that
# share one handle then really meet inside the driver.
timeout --foreground -k 5 "$limit" "$qemu" \
  -machine pc -m 256 -smp 2 -display none -serial stdio -monitor none -no-reboot \
  -kernel "$kernel" -initrd "$initramfs" \
  -append "console=ttyS0 panic=-1 quiet" \
  -device isa-debug-exit,iobase=0xf4,iosize=4 </dev/null >"$log" 2>&1
status=$?
tr -d '\r' <"$log" | grep -E '^(FAIL|guest:)'
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "driver guest: timed out after ${limit}s"
  echo "0 passed, 1 failed"
  exit 1
fi
summary=$(tr -d '\r' <"$log" | sed -n 's/^guest: \([0-9]*\) passed, \([0-9]*\) failed$/\1 \2/p' | tail -n 1)
if [ -z "$summary" ]; then
  tail -n 40 "$log"
  echo "driver guest: no result (QEMU status $status)"
  echo "0 passed, 1 failed"
  exit 1
fi
read -r passed failed <<<"$summary"
# The guest writes its failure count to the exit port: QEMU exits 2N+1.
if [ "$status" -ne $((2 * (failed > 100 ? 100 : failed) + 1)) ]; then
  echo "driver guest: QEMU status $status does not match the result"
  failed=$((failed + 1))
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
