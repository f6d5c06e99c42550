// CpuSetupVarEq as the firmware starts it. Without a readable "Setup" it
// fails its start, having registered nothing, and the firmware unloads it.
#include "CpuSetupVarEq.h"

extern "C" EFI_STATUS efi_main(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return UpdateCpuSetupVarEq(ImageHandle, SystemTable);
}
