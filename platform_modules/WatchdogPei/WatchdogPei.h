// WatchdogPei: publishes the watchdog hooks as a PPI, counts the expiries of
// the previous boot and arms the watchdog when setup enables it.
#pragma once

#include "PiPei.h"

extern "C" EFI_STATUS EFIAPI WatchdogPolicyPei(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices);
