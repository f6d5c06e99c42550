#!/usr/bin/env bash
# Boots OVMF once under QEMU (software emulation, no KVM) with the test
# application that has the simulated firmware linked in, and two machines
# made by mkmachine on the test disk: the default run with a signed ROM file
# (the capsule uploaded and committed, the reboot prompt answered "y"), and
# a "/K1" runtime write of a one-and-a-half-block file. The same runs on the
# same inputs go through the simulated Linux program on the host; the
# machine files the guest left are read back with mtools and compared with
# the Linux ones. Reports "PASS name" / "FAIL name" lines and, last,
# "N passed, N failed". Without the host tools it skips (status 77).
#   run-uefi-sim-guest.sh x64|ia32 APP-sim.efi HOST_TREE WORK_DIR [TIMEOUT_SECONDS]
# HOST_TREE is a built Linux tree holding mkmachine, mkrom and
# MovraneLnx64-sim.
set -uo pipefail
arch=$1 app=$2 host=$3 work=$4 limit=${5:-120}
export MTOOLS_SKIP_CHECK=1

for tool in mkmachine mkrom MovraneLnx64-sim; do
  if [ -z "$host" ] || [ ! -x "$host/$tool" ]; then
    echo "SKIP: no host tools (mkmachine, mkrom, MovraneLnx64-sim) in \"$host\": configure with -DKIV_HOST_TOOLS_DIR=<built linux64 tree>"
    exit 77
  fi
done

host=$(cd "$host" && pwd)
program=$(basename "$app" .efi)
rm -rf "$work"
mkdir -p "$work"
disk=$work/disk.img
part="$disk@@1M"

passed=0
failed=0
pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1${2:+: $2}"; failed=$((failed + 1)); }
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

# --- the inputs, and the Linux runs on copies of the same machines -----------
system_words="--rom-size 2097152 --seed 1 --holes 0x000F"
file_words="--rom-size 2097152 --seed 9 --holes 0x001E"
"$host/mkmachine" --secure-flash 7,3 --rom "$system_words" "$work/capsule" >/dev/null &&
  "$host/mkmachine" --rom "$system_words" "$work/k1" >/dev/null &&
  "$host/mkrom" $file_words --signed "$work/new.rom" >/dev/null ||
  { fail "machines and files made"; finish; }
# The block table's last two non-critical rows (10 and 11, 9-byte rows
# behind the 16-byte head, the type at byte 8) become run 1, and the file
# for it is one and a half 64 KiB blocks.
python3 - "$work/k1/rom-info.bin" <<'PY'
import sys
with open(sys.argv[1], 'r+b') as f:
    for row in (10, 11):
        f.seek(16 + 9 * row + 8)
        assert f.read(1) == b'\x80'
        f.seek(16 + 9 * row + 8)
        f.write(b'\x81')
PY
python3 -c "import sys; sys.stdout.buffer.write(bytes((i * 13 + 77) & 0xFF for i in range(0x18000)))" >"$work/block.bin"
for machine in capsule k1; do
  cp -a --sparse=always "$work/$machine" "$work/linux-$machine"
done
(cd "$work" && printf 'y' | MOVRANE_SIM_MACHINE="$work/linux-capsule" timeout 60 "$host/MovraneLnx64-sim" new.rom \
  >linux-capsule.out 2>&1)
echo "linux: capsule run status $?"
(cd "$work" && MOVRANE_SIM_MACHINE="$work/linux-k1" timeout 60 "$host/MovraneLnx64-sim" block.bin /K1 \
  </dev/null >linux-k1.out 2>&1)
echo "linux: /K1 run status $?"

# --- the disk: one MBR partition of the EFI system type, FAT16 --------------
truncate -s 48M "$disk"
python3 - "$disk" <<'PY'
import struct, sys
start, count = 2048, 48 * 2048 - 2048
mbr = bytearray(512)
mbr[446:462] = struct.pack('<B3sB3sII', 0, b'\xff\xff\xff', 0xEF, b'\xff\xff\xff', start, count)
mbr[510:512] = b'\x55\xaa'
with open(sys.argv[1], 'r+b') as f:
    f.write(mbr)
PY
mkfs.vfat --offset 2048 -F 16 "$disk" $(((48 * 2048 - 2048) / 2)) >/dev/null
# A machine on the disk is what its firmware reads: the settings, the flash
# and the block table (the utility's own side, memory and ACPI tables, is
# the guest's).
for machine in capsule k1; do
  mmd -i "$part" "::/$machine"
  for name in firmware.conf flash.bin rom-info.bin rom-info-ex.bin; do
    if [ -f "$work/$machine/$name" ]; then
      mcopy -i "$part" "$work/$machine/$name" "::/$machine/$name"
    fi
  done
done
{
  echo '@echo -off'
  echo 'fs0:'
  echo 'mv capsule machine'
  echo "$program.efi new.rom >a fs0:\\capsule.txt"
  echo 'mv machine capsule'
  echo 'mv k1 machine'
  echo "$program.efi block.bin /K1 >a fs0:\\k1.txt"
  echo 'mv machine k1'
  echo 'echo guest-done >a fs0:\done.txt'
  echo 'reset -s'
} | sed 's/$/\r/' >"$work/startup.nsh"
mcopy -i "$part" "$app" "$work/new.rom" "$work/block.bin" "$work/startup.nsh" ::/

# --- one boot ----------------------------------------------------------------
case $arch in
  x64)
    qemu=(qemu-system-x86_64 -machine pc -bios /usr/share/ovmf/OVMF.fd) ;;
  ia32)
    cp /usr/share/OVMF/OVMF32_VARS_4M.fd "$work/vars.fd"
    qemu=(qemu-system-i386 -machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on
      -drive if=pflash,format=raw,unit=0,readonly=on,file=/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd
      -drive if=pflash,format=raw,unit=1,file="$work/vars.fd") ;;
  *) fail "architecture $arch"; finish ;;
esac
# The console's input is the serial line: a "y" now and then skips the
# shell's countdown and answers the reboot prompt (a key typed before the
# prompt is dropped, so they keep coming).
start=$(date +%s.%N)
(for _ in $(seq 1 "$limit"); do printf 'y'; sleep 1; done) |
  timeout --foreground -k 5 "$limit" "${qemu[@]}" -m 256 -drive file="$disk",format=raw \
    -display none -serial stdio -monitor none -no-reboot -nic none >"$work/serial.log" 2>&1
status=${PIPESTATUS[1]}
end=$(date +%s.%N)
awk -v a="$arch" -v s="$start" -v e="$end" -v q="$status" \
  'BEGIN { printf "guest: %s booted and powered off in %.1f s (QEMU status %d)\n", a, e - s, q }'
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' "$work/serial.log" | tail -n 30
  fail "guest ended in time" "timed out after ${limit}s"
  finish
fi
mkdir -p "$work/guest"
for name in capsule.txt k1.txt done.txt; do
  mcopy -n -i "$part" "::/$name" "$work/guest/$name" 2>/dev/null
done
for machine in capsule k1; do
  mkdir -p "$work/guest/$machine"
  mcopy -n -s -i "$part" "::/$machine/" "$work/guest/" 2>/dev/null
done
if [ -f "$work/guest/done.txt" ]; then
  pass "startup.nsh ran to its end"
else
  sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' "$work/serial.log" | tail -n 30
  fail "startup.nsh ran to its end"
fi

same_file() {  # name, machine, file
  if [ -f "$work/guest/$2/$3" ] && cmp -s "$work/linux-$2/$3" "$work/guest/$2/$3"; then
    pass "$1"
  else
    fail "$1" "$(cmp "$work/linux-$2/$3" "$work/guest/$2/$3" 2>&1 | head -3)"
  fi
}
# The firmware's record of what the run asked of it: its SMI answers, which
# hold no address of the run's memory, in order.
firmware_lines() {
  grep -E '^(flash|hxpr|kovu|power-off|reboot)' "$1" 2>/dev/null
}
same_trace() {  # name, machine
  if [ -s "$work/guest/$2/trace.log" ] &&
    diff <(firmware_lines "$work/linux-$2/trace.log") <(firmware_lines "$work/guest/$2/trace.log") >"$work/$2-trace.diff"; then
    pass "$1"
  else
    fail "$1" "$(head -20 "$work/$2-trace.diff")"
  fi
}

# --- the capsule run: the signed file uploaded and left pending --------------
same_file "capsule run: pending-capsule.bin as on Linux" capsule pending-capsule.bin
same_file "capsule run: pending-capsule.txt as on Linux" capsule pending-capsule.txt
same_file "capsule run: flash.bin untouched, as on Linux" capsule flash.bin
same_trace "capsule run: the firmware's trace lines as on Linux" capsule

# --- the /K1 run: the block written at run time --------------------------------
same_file "/K1 run: flash.bin as on Linux" k1 flash.bin
same_trace "/K1 run: the firmware's trace lines as on Linux" k1
if cmp -s "$work/k1/flash.bin" "$work/linux-k1/flash.bin"; then
  fail "/K1 run: the Linux run changed the flash"
else
  pass "/K1 run: the Linux run changed the flash"
fi

finish
