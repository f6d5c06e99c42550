// Entry of the simulated program: the same utility as the shipped programs,
// run against the simulated machine that MOVRANE_SIM_MACHINE names.
#include <stdlib.h>

#include "KivHookTables.h"
#include "OsServiceHub.h"
#include "SimHost.h"
#include "SimProgram.h"
#include "StopSignals.h"

int main(int argc, char** argv) {
  // As in the shipped programs: a stop while the machine opens is noted.
  InstallStopSignals();
  // Before the machine's files are opened: none of them may become a
  // standard stream.
  if (!ReserveStandardDescriptors()) {
    return 2;
  }
  return SimProgramMain(getenv("MOVRANE_SIM_MACHINE"), &kSimHostOperations, &kKivHookTables, argc, argv);
}
