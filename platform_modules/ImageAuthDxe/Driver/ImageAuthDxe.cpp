// The image security driver's entry as the firmware starts it. The
// driver's state lives for the whole boot: the protocols it installs point
// into it.
#include "ImageAuthDriver.h"

namespace {

constinit ImageAuthDriver mDriver = {};

// The boot stops here for good.
[[noreturn]] void PauseForever(void*) {
  for (;;) {
    __builtin_ia32_pause();
  }
}

}  // namespace

extern "C" EFI_STATUS efi_main(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  return StartImageAuthDriver(&mDriver, imageHandle, systemTable, {nullptr, PauseForever});
}
