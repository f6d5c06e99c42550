// Entry of the shipped Linux programs: the real machine, root "/".
#include "KivHookTables.h"
#include "KivStatus.h"
#include "OsServiceHub.h"
#include "RealHost.h"
#include "StopSignals.h"

int main(int argc, char** argv) {
  // A stop from the program's first moment on is noted, not the end of the
  // process: the run acts on it at its first safe point.
  InstallStopSignals();
  // Before anything is opened: nothing is open yet that a closed standard
  // stream could turn into.
  if (!ReserveStandardDescriptors()) {
    return KIV_ERR_UNDEFINED;
  }
  return RunLinuxProgram(&kRealHostOperations, &kKivHookTables, argc, argv);
}
