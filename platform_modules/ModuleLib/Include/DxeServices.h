// What the platform's DXE drivers share beyond the system table itself:
// the HOB list among its configuration tables and the event groups they
// join.
#pragma once

#include "KivBase.h"
#include "PiHob.h"
#include "UefiBaseTypes.h"
#include "UefiFile.h"
#include "UefiSecurity.h"
#include "UefiSystemTable.h"

// The HOB list the system table's configuration tables name, or null.
const void* DxeHobList(const EFI_SYSTEM_TABLE* systemTable);
// Reads a variable of at most *size bytes into data, zeros past what is
// stored; *size and *attributes (when asked) as GetVariable leaves them.
[[nodiscard]] EFI_STATUS ReadVariableZeroed(const EFI_RUNTIME_SERVICES* runtime, const CHAR16* name,
                                            const EFI_GUID& guid, u8* data, UINTN* size, u32* attributes);
// A notify-signal event at TPL_CALLBACK for installations of the protocol,
// in *event (null on failure); a failed registration closes the event again.
// Signalled at once, the notify also sees a protocol installed before the
// driver.
[[nodiscard]] EFI_STATUS CreateProtocolNotifyEvent(const EFI_BOOT_SERVICES* boot, const EFI_GUID& protocol,
                                                   EFI_EVENT_NOTIFY notify, void* context, bool signalNow,
                                                   void** registration, EFI_EVENT* event);

// Event groups.
inline constexpr EFI_GUID gEfiEventLegacyBootGuid = {
    0x2A571201, 0x4966, 0x47F6, {0x8B, 0x86, 0xF3, 0x1E, 0x41, 0xF3, 0x2F, 0x10}};
