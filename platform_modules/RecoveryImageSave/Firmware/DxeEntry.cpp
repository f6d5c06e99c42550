// RecoveryImageSave as the firmware starts it. Outside a flash-update boot
// it returns at once; in one, the save waits for the platform's signal, so
// loading it never pauses the boot.
#include "RecoveryImageSave.h"

extern "C" EFI_STATUS efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return RegisterRecoverySave(ImageHandle, SystemTable);
}
