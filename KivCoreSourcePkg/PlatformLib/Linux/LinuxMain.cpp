// Entry of the shipped Linux programs: the real machine, root "/".
#include "KivHookTables.h"
#include "OsServiceHub.h"
#include "RealHost.h"

int main(int argc, char** argv) { return RunLinuxProgram(&kRealHostOperations, &kKivHookTables, argc, argv); }
