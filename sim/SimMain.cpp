// Entry of the simulated program: the same utility as the shipped programs,
// run against the simulated machine that MOVRANE_SIM_MACHINE names.
#include <stdio.h>
#include <stdlib.h>

#include "KivHookTables.h"
#include "OsServiceHub.h"
#include "SimHost.h"
#include "SimMachine.h"
#include "SimSecureFlash.h"
#include "SimSyscallGuard.h"

int main(int argc, char** argv) {
  // Before the machine's files are opened: none of them may become a
  // standard stream.
  if (!ReserveStandardDescriptors()) {
    return 2;
  }
  const char* machine = getenv("MOVRANE_SIM_MACHINE");
  if (machine == nullptr || machine[0] == '\0' || !SimMachineOpen(machine)) {
    fprintf(stderr, "simulated machine: MOVRANE_SIM_MACHINE must name a machine directory (made by mkmachine)\n");
    return 2;
  }
  SimNoteSyscallGuard(SimInstallSyscallGuard());
  SimFlushMachineOnCrash();
  // The machine starts: its firmware applies an update left pending by the
  // last run before the utility does anything.
  SimApplyPendingUpdate();
  // The run ends in the host's ExitProcess, which flushes the machine; should
  // it come back here, the close does.
  const int status = RunLinuxProgram(&kSimHostOperations, &kKivHookTables, argc, argv);
  SimMachineClose();
  return status;
}
