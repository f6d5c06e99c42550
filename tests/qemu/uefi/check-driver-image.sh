#!/usr/bin/env bash
# Checks that a driver image is what the firmware loads as a boot-service
# driver: PE32+ (x64), subsystem 11, and built without static constructors
# (the start code runs none, so their tables must be absent from the ELF
# image the .efi was made from).
#   check-driver-image.sh DRIVER.efi
set -euo pipefail
efi=$1
headers=$(objdump -p "$efi")
grep -q '^Magic[[:space:]]*020b' <<<"$headers" || { echo "$efi: not PE32+"; exit 1; }
grep -Eq '^Subsystem[[:space:]]*0000000b' <<<"$headers" || {
  echo "$efi: not a boot-service driver"
  grep '^Subsystem' <<<"$headers"
  exit 1
}
if objdump -h "${efi%.efi}.so" | grep -Eq '\.(init_array|ctors)'; then
  echo "$efi: static constructors"
  exit 1
fi
echo "$efi: PE32+ boot-service driver, no static constructors"
