#!/usr/bin/env bash
# Boots OVMF once under QEMU (software emulation, no KVM) with a test disk:
# an EFI system partition holding the application, the platform check
# application and a startup.nsh that runs every check, each redirecting its
# output to a file on the disk. After the guest powers off, the files are
# read back with mtools and compared with the golden texts and the expected
# answers. Reports "PASS name" / "FAIL name" lines and, last,
# "N passed, N failed". A guest that does not end in time fails. With
# drivers, the same boot also loads each from the shell, one after the
# other, and the shell's answer to each must match its pattern (by default
# a load that succeeded); the script running on to its end shows that none
# did harm.
#   run-uefi-guest.sh x64|ia32 APP.efi CHECK.efi GOLDEN_DIR WORK_DIR [TIMEOUT_SECONDS [DRIVER.efi[=PATTERN] ...]]
set -uo pipefail
. "$(dirname "$0")/uefi-guest-lib.sh"
arch=$1 app=$2 check=$3 golden=$4 work=$5 limit=${6:-120}
shift 6 2>/dev/null || shift $#
drivers=() patterns=()
for spec in "$@"; do
  drivers+=("${spec%%=*}")
  if [[ $spec == *=* ]]; then
    patterns+=("${spec#*=}")
  else
    patterns+=("Success")
  fi
done
export MTOOLS_SKIP_CHECK=1

program=$(basename "$app" .efi)
checker=$(basename "$check")
rm -rf "$work"
mkdir -p "$work"
disk=$work/disk.img
part="$disk@@1M"

make_esp_disk "$disk"

# A variable the shell sets and the layer reads back, and the firmware's own
# Secure Boot state.
vendor=6B1B5CE1-3D33-4C5F-9A8E-2F1D0C4B7A21
vendor_digits=6B1B5CE13D334C5F9A8E2F1D0C4B7A21
global_digits=8BE4DF6193CA11D2AA0D00E098032B8C
{
  echo '@echo -off'
  echo 'fs0:'
  echo "setvar KivCheck -guid $vendor -bs =4B49560A"
  echo "$program.efi >a fs0:\\usage.txt"
  echo "$checker startup variable SecureBoot $global_digits variable KivCheck $vendor_digits recovery 70000 1 files tsc >a fs0:\\check1.txt"
  echo 'cp fs0:\RECOVERY.CAP fs0:\first.cap'
  echo "$checker recovery 1000 2 >a fs0:\\check2.txt"
  for driver in "${drivers[@]}"; do
    echo "load fs0:\\$(basename "$driver") >a fs0:\\$(basename "$driver" .efi).txt"
  done
  echo 'echo guest-done >a fs0:\done.txt'
  echo 'reset -s'
} | sed 's/$/\r/' >"$work/startup.nsh"
mcopy -i "$part" "$app" "$check" "$work/startup.nsh" "${drivers[@]}" ::/

# --- one boot ----------------------------------------------------------------
# A blank now and then also answers the usage screen's pager.
boot_ovmf "$arch" "$work" "$disk" "$limit" ' '
status=$guest_status

passed=0
failed=0
pass() { echo "PASS $1"; passed=$((passed + 1)); }
fail() { echo "FAIL $1${2:+: $2}"; failed=$((failed + 1)); }

if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  serial_tail "$work"
  fail "guest ended in time" "timed out after ${limit}s"
  echo "$passed passed, $failed failed"
  exit 1
fi
driver_texts=()
for driver in "${drivers[@]}"; do
  driver_texts+=("$(basename "$driver" .efi).txt")
done
for name in usage.txt check1.txt check2.txt RECOVERY.CAP first.cap "${driver_texts[@]}" done.txt; do
  mcopy -n -i "$part" "::/$name" "$work/$name" 2>/dev/null || rm -f "$work/$name"
done
if [ -f "$work/done.txt" ]; then
  pass "startup.nsh ran to its end"
else
  serial_tail "$work"
  fail "startup.nsh ran to its end"
fi

# The text as the console got it, lines ending in "\n".
text() { [ -f "$1" ] && sed 's/\r$//' "$1"; }

# --- the usage screen ----------------------------------------------------------
# The banner and the capsule usage head fill the first page (18 counted
# lines): the pager's prompt follows them, and the options line starts the
# next page over it. The note closes the screen before the run's last line.
expected_head=$(cat "$golden/banner_norda_uefi.txt" "$golden/usage_capsule_$program.txt"
  printf '<Press any key to continue>\r'
  cat "$golden/usage_options_line.txt")
expected_tail=$(cat "$golden/usage_note.txt" "$golden/process_completed.txt")
usage=$(text "$work/usage.txt")
if [ "${usage:0:${#expected_head}}" = "$expected_head" ]; then
  pass "banner, usage head and pager prompt"
else
  fail "banner, usage head and pager prompt" "$(diff <(echo "$expected_head") <(echo "${usage:0:${#expected_head}}") | head -20)"
fi
if [ "${usage: -${#expected_tail}}" = "$expected_tail" ]; then
  pass "usage note and end of the run"
else
  fail "usage note and end of the run" "$(diff <(echo "$expected_tail") <(echo "${usage: -${#expected_tail}}") | head -20)"
fi

# --- the platform checks --------------------------------------------------------
# OVMF declares the SMI command port 0xB2 in its FADT, and publishes
# "SecureBoot" as 0: no keys are enrolled.
expect_line() {  # file, line, name
  if text "$work/$1" | grep -qxF -- "$2"; then
    pass "$3"
  else
    fail "$3" "expected \"$2\" in $1, got: $(text "$work/$1" | tr '\n' '|')"
  fi
}
expect_line check1.txt 'startup 0 port B2 buffer below-4GiB size 11000' "start-up: SMI port from the FADT, buffer below 4 GiB"
expect_line check1.txt 'variable SecureBoot status 0 size 1 data 00' "SecureBoot variable"
expect_line check1.txt 'variable KivCheck status 0 size 4 data 4B 49 56 0A' "variable set by the shell"
expect_line check1.txt 'recovery 70000 written 1' "recovery file written"
expect_line check1.txt 'files ok' "C library files"
expect_line check1.txt 'tsc advances' "time-stamp counter"
expect_line check2.txt 'recovery 1000 written 1' "shorter recovery file written"

# The recovery files as the partition holds them: the first, and the shorter
# one written over it, with nothing of the old tail left.
pattern() {  # size, seed
  python3 -c "import sys; sys.stdout.buffer.write(bytes((i * 31 + $2) & 0xFF for i in range($1)))"
}
if cmp -s <(pattern 70000 1) "$work/first.cap"; then
  pass "recovery file reads back equal"
else
  fail "recovery file reads back equal"
fi
if cmp -s <(pattern 1000 2) "$work/RECOVERY.CAP"; then
  pass "recovery file over a longer one reads back equal"
else
  fail "recovery file over a longer one reads back equal" "size $(stat -c %s "$work/RECOVERY.CAP" 2>/dev/null)"
fi

# --- the drivers ------------------------------------------------------------------
# A driver whose hardware this machine lacks fails its start, so the firmware
# unloads it; one that has what it needs loads and stays. Either way the
# script running on to its end shows the harm none did.
for i in "${!drivers[@]}"; do
  name=$(basename "${drivers[$i]}")
  answer=$work/$(basename "$name" .efi).txt
  if text "$answer" | grep -q "$name.*${patterns[$i]}"; then
    pass "$name loads and answers ${patterns[$i]}"
  else
    fail "$name loads and answers ${patterns[$i]}" "got: $(text "$answer" | tr '\n' '|')"
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
