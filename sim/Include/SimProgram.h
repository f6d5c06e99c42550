// The simulated program's run, apart from its entry so that a test can run
// it more than once in one process.
#pragma once

#include "HostOperations.h"
#include "KivCore.h"

// The machine in the directory starts (its firmware applies what the last
// run left pending) and the utility runs on it through host with the hook
// tables, as the program's entry does after it has set up its standard
// streams. The run ends in the host's ExitProcess; should it come back, the
// machine is closed and its status returned. 2 when the directory (null or
// empty: none) is no machine.
int SimProgramMain(const char* machine, const HostOperations* host, const KivHookTables* tables, int argc, char** argv);
