#!/usr/bin/env bash
# check-programs.sh SHIPPED SIMULATED
# Fails when the shipped program carries simulator code, or when the
# simulated program links a call that gives ports, loads or unloads a kernel
# module, or reboots. The simulated program is the control: the marks looked
# for must be found in it, or the check proves nothing.
set -uo pipefail
shipped=$1
simulated=$2
status=0

# Symbols of the simulator's files, and texts only the simulator holds.
sim_symbols='kSimHostOperations|SimMachineOpen|SimTrace|SimInstallSyscallGuard'
sim_texts='MOVRANE_SIM_MACHINE|trace\.log|syscall-guard'

marks() {
  { nm -C "$1" 2>/dev/null | grep -Ec "$sim_symbols"; } || true
}
texts() {
  { strings -a "$1" | grep -Ec "$sim_texts"; } || true
}

if [ "$(marks "$simulated")" -eq 0 ] || [ "$(texts "$simulated")" -eq 0 ]; then
  echo "the simulated program shows no simulator marks: the check is blind"
  status=1
fi
if [ "$(marks "$shipped")" -ne 0 ]; then
  echo "the shipped program carries simulator symbols:"
  nm -C "$shipped" | grep -E "$sim_symbols"
  status=1
fi
if [ "$(texts "$shipped")" -ne 0 ]; then
  echo "the shipped program carries simulator texts:"
  strings -a "$shipped" | grep -E "$sim_texts"
  status=1
fi

# The calls themselves, however they would be reached: the C library's
# wrappers, or the shipped host's function that wraps them.
forbidden='^(iopl|ioperm|init_module|finit_module|delete_module|reboot|kexec_load)(@.*)?$'
linked=$(nm -D --undefined-only "$simulated" | awk '{print $NF}' | grep -E "$forbidden" || true)
if [ -n "$linked" ]; then
  echo "the simulated program links calls that act on the real machine:"
  echo "$linked"
  status=1
fi
if nm -C "$simulated" 2>/dev/null | grep -q 'kRealHostOperations'; then
  echo "the simulated program carries the real host operations"
  status=1
fi
# The shipped program is linked statically, its C library's iopl inside it;
# a dynamic one would name it among its undefined symbols.
if ! { nm -D --undefined-only "$shipped" 2>/dev/null; nm "$shipped" 2>/dev/null; } | awk '{print $NF}' |
  grep -E '^iopl(@.*)?$' >/dev/null; then
  echo "the shipped program does not link iopl: the linked-call check is blind"
  status=1
fi

[ $status -eq 0 ] && echo "shipped: no simulator code; simulated: no machine-acting calls"
exit $status
