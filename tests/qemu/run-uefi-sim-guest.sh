#!/usr/bin/env bash
# Boots OVMF once under QEMU (software emulation, no KVM) with the test
# application that has the simulated firmware linked in, and two machines
# made by mkmachine on the test disk: the default run with a signed ROM file
# (the capsule uploaded and committed, the reboot prompt answered "y"), and
# a "/K1" runtime write of a one-and-a-half-block file; and two OEM SMI
# runs on machines in manufacturing mode (the value's SMI raised, a value
# that is not hexadecimal refused); on a Tallow machine (its own ACPI
# tables and memory placed in the guest) a Tallow image's default run, and
# on another the ROM-hole words the Tallow mode takes: hole 3 from a ROM
# file, hole 2 from a body file by GUID, and "/L" alone refused. The capsule,
# "/K1", Tallow and ROM-hole runs on the same inputs go through the simulated
# Linux programs on the host; the machine files the guest left are read back
# with mtools and compared with the Linux ones. Reports "PASS name" /
# "FAIL name" lines and, last, "N passed, N failed". Without the host tools it skips (status 77).
#   run-uefi-sim-guest.sh x64|ia32 APP-sim.efi HOST_TREE WORK_DIR [TIMEOUT_SECONDS]
# HOST_TREE is a built Linux tree holding mkmachine, mkrom, packer,
# MovraneLnx64-sim and MovraneLnx64-sim-holes.
set -uo pipefail
. "$(dirname "$0")/uefi-guest-lib.sh"
arch=$1 app=$2 host=$3 work=$4 limit=${5:-120}
export MTOOLS_SKIP_CHECK=1

for tool in mkmachine mkrom packer MovraneLnx64-sim MovraneLnx64-sim-holes; do
  if [ -z "$host" ] || [ ! -x "$host/$tool" ]; then
    echo "SKIP: no host tools (mkmachine, mkrom, packer, MovraneLnx64-sim, MovraneLnx64-sim-holes) in \"$host\": configure with -DKIV_HOST_TOOLS_DIR=<built linux64 tree>"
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
  "$host/mkmachine" --rom "$system_words" "$work/oemsmi" >/dev/null &&
  "$host/mkmachine" --rom "$system_words" "$work/oemsmi-bad" >/dev/null &&
  "$host/mkmachine" --tallow --tallow-values 0,0 --rom "$system_words" "$work/tallow" >/dev/null &&
  "$host/mkmachine" --tallow --tallow-without KTFW --rom "$system_words" "$work/holes" >/dev/null &&
  "$host/mkrom" $file_words --signed "$work/new.rom" >/dev/null &&
  "$host/mkrom" --rom-size 2097152 --seed 7 --tallow "$work/update.tlw" >/dev/null &&
  "$host/mkrom" --rom-size 2097152 --seed 9 --holes 0x000F "$work/holes.rom" >/dev/null ||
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
# Manufacturing-mode machines whose firmware renames the OEM SMI word: the
# argument check refuses the built-in word outside the Tallow mode, the
# firmware's name reaches the item as the first argument.
for machine in oemsmi oemsmi-bad; do
  echo "keyed-string 15 /XSMI:" >>"$work/$machine/firmware.conf"
done
# The ROM-hole machine's DSDT names no KTFW field: the utility then takes the
# Tallow mode only from a Tallow memory address in the KTNV data, which its
# memory must hold. Hole 2 of the system (its GUID as mkrom numbers the
# holes) gets a body of 1000 bytes.
hole2=05CA01FE-0FC1-11DC-9011-00173153EBA8
python3 -c "import sys; sys.stdout.buffer.write(bytes((i * 7 + 3) & 0xFF for i in range(1000)))" >"$work/body.bin"
machines="capsule k1 oemsmi oemsmi-bad tallow holes"
directories=()
for machine in $machines; do
  directories+=("$work/$machine")
done
machine_memory_pieces "${directories[@]}"
for machine in capsule k1 tallow holes; do
  cp -a --sparse=always "$work/$machine" "$work/linux-$machine"
done
(cd "$work" && printf 'y' | MOVRANE_SIM_MACHINE="$work/linux-capsule" timeout 60 "$host/MovraneLnx64-sim" new.rom \
  >linux-capsule.out 2>&1)
linux_status=$?
(cd "$work" && MOVRANE_SIM_MACHINE="$work/linux-k1" timeout 60 "$host/MovraneLnx64-sim" block.bin /K1 \
  </dev/null >linux-k1.out 2>&1)
linux_status="$linux_status $?"
(cd "$work" && printf 'y' | MOVRANE_SIM_MACHINE="$work/linux-tallow" timeout 60 "$host/MovraneLnx64-sim" update.tlw \
  >linux-tallow.out 2>&1)
linux_status="$linux_status $?"
# The Linux programs take the ROM-hole words only from a built-in command
# line; on the Tallow machine it joins the typed file name as the guest's
# second word does.
for words in /L3 /HOLE:$hole2; do
  printf '%s' "$words" >"$work/holes.item"
  "$host/packer" "$host/MovraneLnx64-sim-holes" "$work/holes-program" @CMD "$work/holes.item" >/dev/null
  file=holes.rom
  [ "$words" = /L3 ] || file=body.bin
  (cd "$work" && MOVRANE_SIM_MACHINE="$work/linux-holes" timeout 60 ./holes-program $file </dev/null \
    >>linux-holes.out 2>&1)
  linux_status="$linux_status $?"
done
# "/L" alone is no word the argument check takes after the file (status 1).
(cd "$work" && MOVRANE_SIM_MACHINE="$work/linux-holes" timeout 60 "$host/MovraneLnx64-sim" holes.rom /L </dev/null \
  >>linux-holes.out 2>&1)
linux_status="$linux_status $?"
# The reference runs end as they should, or the comparisons below prove
# nothing.
if [ "$linux_status" = "0 0 0 0 0 1" ]; then
  pass "the Linux runs end as they should"
else
  fail "the Linux runs end as they should" "statuses $linux_status"
fi

# --- the disk ------------------------------------------------------------------
make_esp_disk "$disk"
# A machine on the disk is what its firmware reads: the settings, the flash
# and the block table, its ACPI tables and what its memory holds (the UEFI
# variables are the guest's).
for machine in $machines; do
  mmd -i "$part" "::/$machine" "::/$machine/dev" "::/$machine/sys" "::/$machine/sys/firmware" \
    "::/$machine/sys/firmware/acpi"
  mcopy -s -i "$part" "$work/$machine/sys/firmware/acpi/tables" "::/$machine/sys/firmware/acpi/"
  for name in firmware.conf flash.bin rom-info.bin rom-info-ex.bin dev/mem-pieces; do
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
  echo 'mv oemsmi machine'
  echo "$program.efi /xsmi:5A >a fs0:\\oemsmi.txt"
  echo 'mv machine oemsmi'
  echo 'mv oemsmi-bad machine'
  echo "$program.efi /XSMI:5G >a fs0:\\oemsmi-bad.txt"
  echo 'mv machine oemsmi-bad'
  echo 'mv tallow machine'
  echo "$program.efi update.tlw >a fs0:\\tallow.txt"
  echo 'mv machine tallow'
  echo 'mv holes machine'
  echo "$program.efi holes.rom /L3 >a fs0:\\holes.txt"
  echo "$program.efi body.bin /HOLE:$hole2 >a fs0:\\holes.txt"
  echo "$program.efi holes.rom /L >a fs0:\\holes-l.txt"
  echo 'mv machine holes'
  echo 'echo guest-done >a fs0:\done.txt'
  echo 'reset -s'
} | sed 's/$/\r/' >"$work/startup.nsh"
mcopy -i "$part" "$app" "$work/new.rom" "$work/block.bin" "$work/update.tlw" "$work/holes.rom" "$work/body.bin" \
  "$work/startup.nsh" ::/

# --- one boot ----------------------------------------------------------------
# A "y" now and then also answers the reboot prompt. The Tallow machines'
# memory lies below 2 GiB, where the guest's must be free.
boot_ovmf "$arch" "$work" "$disk" "$limit" y 2800
status=$guest_status
if [ "$status" -ne 0 ] && [ "$status" -ne 124 ] && [ "$status" -ne 137 ]; then
  serial_tail "$work"
  fail "guest booted" "QEMU status $status"
  finish
fi
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  serial_tail "$work"
  fail "guest ended in time" "timed out after ${limit}s"
  finish
fi
mkdir -p "$work/guest"
for name in capsule.txt k1.txt oemsmi.txt oemsmi-bad.txt tallow.txt holes.txt holes-l.txt done.txt; do
  mcopy -n -i "$part" "::/$name" "$work/guest/$name" 2>/dev/null
done
for machine in $machines; do
  mkdir -p "$work/guest/$machine"
  mcopy -n -s -i "$part" "::/$machine/" "$work/guest/" 2>/dev/null
done
if [ -f "$work/guest/done.txt" ]; then
  pass "startup.nsh ran to its end"
else
  serial_tail "$work"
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

# The console as the guest's runs left it, lines ending in "\n".
console_has() {  # name, file, text
  if [ -f "$work/guest/$2" ] && sed 's/\r$//' "$work/guest/$2" | grep -qF -- "$3"; then
    pass "$1"
  else
    fail "$1" "no \"$3\" in $2"
  fi
}
console_has "capsule run: the prompt answered" capsule.txt " System is going to reboot, are you ready? (Y/N)...y"
console_has "capsule run: completed" capsule.txt " Process completed."
console_has "/K1 run: completed" k1.txt " Process completed."

# --- the capsule run: the signed file uploaded and left pending --------------
same_file "capsule run: pending-capsule.bin as on Linux" capsule pending-capsule.bin
same_file "capsule run: pending-capsule.txt as on Linux" capsule pending-capsule.txt
same_file "capsule run: flash.bin untouched, as on Linux" capsule flash.bin
same_trace "capsule run: the firmware's trace lines as on Linux" capsule
if grep -qx "power-off" "$work/guest/capsule/trace.log" 2>/dev/null; then
  pass "capsule run: the power-off request recorded"
else
  fail "capsule run: the power-off request recorded"
fi

# --- the /K1 run: the block written at run time --------------------------------
same_file "/K1 run: flash.bin as on Linux" k1 flash.bin
same_trace "/K1 run: the firmware's trace lines as on Linux" k1
if cmp -s "$work/k1/flash.bin" "$work/linux-k1/flash.bin"; then
  fail "/K1 run: the Linux run changed the flash"
else
  pass "/K1 run: the Linux run changed the flash"
fi

# --- the OEM SMI runs: the value's low byte raised, a non-hex value refused --
if grep -q "^smi port=0xb2 value=0x5a " "$work/guest/oemsmi/trace.log" 2>/dev/null; then
  pass "OEM SMI run: SMI 0x5a raised"
else
  fail "OEM SMI run: SMI 0x5a raised"
fi
console_has "OEM SMI run with a non-hex value: refused with 152" oemsmi-bad.txt "98 - Unknown Error..."
if grep -q "^smi port=0xb2 value=0x5" "$work/guest/oemsmi-bad/trace.log" 2>/dev/null; then
  fail "OEM SMI run with a non-hex value: no SMI of the value"
else
  pass "OEM SMI run with a non-hex value: no SMI of the value"
fi

# --- the Tallow run: the machine's DSDT found, the image handed over -----------
console_has "Tallow run: the Tallow banner" tallow.txt "[Norda Tallow Technology Is Enabled]"
console_has "Tallow run: completed" tallow.txt " Process completed."
same_file "Tallow run: secure-image.bin as on Linux" tallow secure-image.bin
same_file "Tallow run: pending-capsule.bin as on Linux" tallow pending-capsule.bin
same_file "Tallow run: pending-capsule.txt as on Linux" tallow pending-capsule.txt
same_file "Tallow run: flash.bin as on Linux" tallow flash.bin
same_trace "Tallow run: the firmware's trace lines as on Linux" tallow

# --- the ROM-hole runs: hole 3, then hole 2's body; "/L" alone refused ----------
same_file "ROM-hole runs: flash.bin as on Linux" holes flash.bin
same_trace "ROM-hole runs: the firmware's trace lines as on Linux" holes
if cmp -s "$work/holes/flash.bin" "$work/linux-holes/flash.bin"; then
  fail "ROM-hole runs: the Linux runs changed the flash"
else
  pass "ROM-hole runs: the Linux runs changed the flash"
fi
console_has "ROM-hole run \"/L\": refused" holes-l.txt "Unknown command or option : /L"

finish
