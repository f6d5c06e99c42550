#!/usr/bin/env bash
# check-uefi-applications.sh SHIPPED.efi SIMULATED.efi
# Fails when the shipped UEFI application carries simulator code, or when
# the test application with the simulated firmware links the processor's
# port instructions. The symbols are read from the shared object each image
# was converted from (beside it, .so for .efi), the texts from the image.
# Each check has its control: the marks looked for must be found where they
# belong, or the check proves nothing.
set -uo pipefail
shipped=$1
simulated=$2
status=0

sim_symbols='SimMachineOpen|SimTrace|SimPortOut|SimServeFlashWrite'
sim_texts='trace\.log|simulated machine'
port_symbols='kProcessorPorts'

count() {  # pattern, file, command
  { $3 "$2" 2>/dev/null | grep -Ec "$1"; } || true
}
symbols() { nm -C "$1"; }
texts() { strings -a "$1"; }

for image in "$shipped" "$simulated"; do
  if [ ! -f "${image%.efi}.so" ]; then
    echo "no shared object beside $image"
    exit 1
  fi
done
if [ "$(count "$sim_symbols" "${simulated%.efi}.so" symbols)" -eq 0 ] ||
  [ "$(count "$sim_texts" "$simulated" texts)" -eq 0 ]; then
  echo "the simulated application shows no simulator marks: the check is blind"
  status=1
fi
if [ "$(count "$sim_symbols" "${shipped%.efi}.so" symbols)" -ne 0 ]; then
  echo "the shipped application carries simulator symbols:"
  nm -C "${shipped%.efi}.so" | grep -E "$sim_symbols"
  status=1
fi
if [ "$(count "$sim_texts" "$shipped" texts)" -ne 0 ]; then
  echo "the shipped application carries simulator texts:"
  strings -a "$shipped" | grep -E "$sim_texts"
  status=1
fi
if [ "$(count "$port_symbols" "${shipped%.efi}.so" symbols)" -eq 0 ]; then
  echo "the shipped application shows no port instructions: the port check is blind"
  status=1
fi
if [ "$(count "$port_symbols" "${simulated%.efi}.so" symbols)" -ne 0 ]; then
  echo "the simulated application links the processor's port instructions"
  status=1
fi

[ $status -eq 0 ] && echo "shipped: no simulator code; simulated: no port instructions"
exit $status
