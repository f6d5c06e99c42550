// What the platform's DXE drivers share beyond the system table itself:
// the HOB list among its configuration tables and the event groups they
// join.
#pragma once

#include "PiHob.h"
#include "UefiBaseTypes.h"
#include "UefiFile.h"
#include "UefiSecurity.h"
#include "UefiSystemTable.h"

// The HOB list the system table's configuration tables name, or null.
const void* DxeHobList(const EFI_SYSTEM_TABLE* systemTable);

// Event groups.
inline constexpr EFI_GUID gEfiEventLegacyBootGuid = {
    0x2A571201, 0x4966, 0x47F6, {0x8B, 0x86, 0xF3, 0x1E, 0x41, 0xF3, 0x2F, 0x10}};
