// Entry of the Linux programs.
#include "KivHookTables.h"
#include "OsServiceHub.h"

int main(int argc, char** argv) {
  InstallOsServices(&kLinuxOsServices);
  InstallHookTables(&kKivHookTables);
  return KivMain(argc, argv);
}
