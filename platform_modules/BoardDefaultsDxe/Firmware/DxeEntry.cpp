// BoardDefaultsDxe as the firmware starts it: the image's constructor (the
// board hook table of the board type), then its entry. The state lives in
// the image, which stays loaded: the events point at it.
#include "BoardDefaultsDxe.h"

extern "C" EFI_STATUS efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  const EFI_STATUS status = InitBoardHookTable(ImageHandle, SystemTable);
  if (EfiError(status)) {
    return status;
  }
  return BoardInitEntry(ImageHandle, SystemTable);
}
