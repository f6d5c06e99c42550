// The host operations of the simulated program: every path lies in the
// simulated machine's directory, and whatever would act on a real machine
// (commands, reboot, power-off, port privilege, the driver) is recorded in
// its trace instead of done.
#pragma once

#include "HostOperations.h"

extern const HostOperations kSimHostOperations;

// The host's own counters (the names of the program's private directories,
// the time-stamp counter) start afresh, as on a machine that was switched
// on: every machine start does this, so that a machine's trace does not
// depend on what the process ran before.
void SimResetHost();
