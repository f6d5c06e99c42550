// WatchdogDxe as the firmware starts it. Its state lives in the image,
// which stays loaded: the events and the status code listener point at it.
#include "WatchdogDxe.h"

namespace {

constinit WatchdogDxeContext mDriverContext = {};

}  // namespace

extern "C" EFI_STATUS efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return WatchdogPolicyDxe(ImageHandle, SystemTable, &mDriverContext);
}
