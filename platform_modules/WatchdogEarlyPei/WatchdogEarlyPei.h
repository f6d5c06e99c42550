// WatchdogEarlyPei: sets the board controller's watchdog control bit as soon
// as the PEI core dispatches it.
#pragma once

#include "PiPei.h"

extern "C" EFI_STATUS EFIAPI ArmWatchdogEarly(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices);
