// RecoveryImageCopyPei: at the end of PEI, copies the recovery image that an
// earlier phase left in memory into pages that survive into DXE, and names
// the copy in a hand-off HOB.
#pragma once

#include "PiPei.h"

extern "C" {
// The entry point: waits for the DXE IPL PPI.
EFI_STATUS EFIAPI RegisterRecoveryImageCopy(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices);
// EFI_NOT_FOUND without a usable source HOB; the status of the page
// allocation or of the HOB creation when either fails.
EFI_STATUS EFIAPI CopyRecoveryImageToMemory(const EFI_PEI_SERVICES** PeiServices,
                                            EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, void* Ppi);
}
