// WatchdogEarlyPei: the board controller's watchdog control bit set as soon
// as the PEI core dispatches the module.
#include "WatchdogEarlyPei.h"

#include "WatchdogHw.h"

extern "C" EFI_STATUS EFIAPI ArmWatchdogEarly(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES**) {
  WatchdogHwArm();
  return EFI_SUCCESS;
}
