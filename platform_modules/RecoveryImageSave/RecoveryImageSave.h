// RecoveryImageSave: in a flash-update boot, writes the recovery image that
// PEI handed over as the recovery file on the first EFI system partition
// that accepts it, when the platform installs the save signal.
#pragma once

#include "KivBase.h"

#include "DxeServices.h"

inline constexpr EFI_GUID gRecoverySaveSignalGuid = {
    0xDBC9FD21, 0xFAD8, 0x45B0, {0x9E, 0x78, 0x27, 0x15, 0x88, 0x67, 0xCC, 0x93}};
// The board code the recovery file is named after ("%s.cap").
inline constexpr char16_t kRecoveryBoardCode[] = u"ZXMRD418";
inline constexpr u32 kRecoveryNameLength = 1024;
inline constexpr UINTN kMissingHobStall = 20000000;  // microseconds

// The entry: outside a flash-update boot, EFI_SUCCESS and nothing more;
// else the status of the event's creation and registration (the system
// table is the notification's context).
[[nodiscard]] EFI_STATUS RegisterRecoverySave(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
// The notification; the context is the system table.
extern "C" void EFIAPI SaveRecoveryImageToEsp(EFI_EVENT Event, void* Context);
// Writes the file on one volume: under a temporary name first, flushed and
// its size checked, and only then in place of an old file, so that a failed
// write neither leaves a truncated recovery file nor loses the old one.
[[nodiscard]] EFI_STATUS WriteRecoveryFile(EFI_FILE_PROTOCOL* root, const void* image, u32 size);
