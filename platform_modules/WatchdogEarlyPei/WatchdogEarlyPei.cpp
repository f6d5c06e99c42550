#include "WatchdogEarlyPei.h"

#include "WatchdogHw.h"

extern "C" EFI_STATUS EFIAPI ArmWatchdogEarly(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES**) {
  WatchdogHwArm();
  return EFI_SUCCESS;
}
