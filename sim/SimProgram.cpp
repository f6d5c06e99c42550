#include "SimProgram.h"

#include <signal.h>
#include <stdio.h>

#include "OsServiceHub.h"
#include "SimFirmware.h"
#include "SimMachine.h"
#include "SimSecureFlash.h"
#include "SimSyscallGuard.h"

int SimProgramMain(const char* machine, const HostOperations* host, const KivHookTables* tables, int argc,
                   char** argv) {
  if (machine == nullptr || machine[0] == '\0' || !SimMachineOpen(machine)) {
    fprintf(stderr, "simulated machine: MOVRANE_SIM_MACHINE must name a machine directory (made by mkmachine)\n");
    return 2;
  }
  SimNoteSyscallGuard(SimInstallSyscallGuard());
  SimFlushMachineOnCrash();
  // The machine starts: its firmware applies an update left pending by the
  // last run before the utility does anything.
  SimApplyPendingUpdate();
  // A stop the machine is set to send at its start comes now, before the
  // utility has run at all: the program's first moments.
  if (const int signal = SimTakeStopSignal(); signal != 0) {
    raise(signal);
  }
  // The run ends in the host's ExitProcess, which flushes the machine; should
  // it come back here, the close does.
  const int status = RunLinuxProgram(host, tables, argc, argv);
  SimMachineClose();
  return status;
}
