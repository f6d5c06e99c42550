// The driver's entry as the firmware starts it: physical memory one to
// one, no debug output of its own.
#include "FmpPayloadApply.h"

extern "C" EFI_STATUS efi_main(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  const FmpApplyPlatform platform = {systemTable, FmpApplyIdentityMap, nullptr};
  return HookCapsuleDispatch(imageHandle, &platform);
}
