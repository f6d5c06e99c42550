// What the layer's files share: the firmware's table the run installed and
// the helpers they all use. Private to the layer.
#pragma once

#include "UefiPlatform.h"

namespace Uefi {

const EFI_SYSTEM_TABLE* SystemTable();
const EFI_BOOT_SERVICES* BootServices();

// The run's physical memory is identity-mapped: a physical address is the
// program's pointer. Null when the address does not fit a pointer or is 0.
const void* PhysicalPointer(u64 address, u64 length);

// Names of variables and files: 63 characters and the terminator.
inline constexpr u32 kNameUnits = 64;
// The name widened byte by byte, each byte taken as signed. False, and
// nothing written, when it does not fit: a shortened name would name
// another variable or file.
bool WidenName(const char* name, CHAR16 (&wide)[kNameUnits]);

// Paths of files the C library opens, with their terminator.
inline constexpr u32 kPathUnits = 512;

// Forgets the remembered recovery target.
void ResetRecoveryTarget();

}  // namespace Uefi
