// The host operations of the simulated program: every path lies in the
// simulated machine's directory, and whatever would act on a real machine
// (commands, reboot, power-off, port privilege, the driver) is recorded in
// its trace instead of done.
#pragma once

#include "HostOperations.h"

extern const HostOperations kSimHostOperations;
