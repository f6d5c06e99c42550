// Entry of the shipped Linux programs: the real machine, root "/".
#include "KivHookTables.h"
#include "KivStatus.h"
#include "OsServiceHub.h"
#include "RealHost.h"

int main(int argc, char** argv) {
  // First of all: nothing is open yet that a closed standard stream could
  // turn into.
  if (!ReserveStandardDescriptors()) {
    return KIV_ERR_UNDEFINED;
  }
  return RunLinuxProgram(&kRealHostOperations, &kKivHookTables, argc, argv);
}
