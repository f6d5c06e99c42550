// DeviceIdScanPei: at the end of PEI, marks the entries of the platform's
// device list HOB whose ids it recognises and reports the kind found.
#pragma once

#include "KivBase.h"

#include "PiPei.h"

inline constexpr u32 kDeviceIdEntries = 31;
inline constexpr u32 kDeviceIdEntrySize = 12;
// Offsets in an entry.
inline constexpr u32 kDeviceIdPresent = 0;
inline constexpr u32 kDeviceIdValue = 1;  // u16, unaligned
inline constexpr u32 kDeviceIdMark = 8;
// The board's recognised devices: a family of two ids and one further id.
inline constexpr u16 kListedDeviceIds[] = {0x5A10, 0x5A11};
inline constexpr u16 kFurtherDeviceId = 0x5A20;
// The PCD that reports the kind found (2 listed pair, 1 further id, 0 none).
inline constexpr UINTN kPcdDeviceIdKind = 396;

extern "C" {
EFI_STATUS EFIAPI RegisterDeviceIdScan(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices);
// EFI_NOT_FOUND without the device list HOB.
EFI_STATUS EFIAPI OnEndOfPeiScanDeviceIds(const EFI_PEI_SERVICES** PeiServices,
                                          EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, void* Ppi);
}

// Marks the recognised entries of the HOB (those that lie whole inside it)
// and sets the PCD from the last present entry. EFI_SUCCESS.
EFI_STATUS ScanDeviceIdTable(const EFI_PEI_SERVICES** peiServices, EFI_HOB_GUID_TYPE* hob);
bool IsListedDeviceId(u16 deviceId);
