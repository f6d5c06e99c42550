// ACPI tables as the kernel exports them, one file per signature, and the
// SMI command port the FADT declares.
#pragma once

#include "AcpiTableLayout.h"
#include "KivBase.h"
#include "KivStatus.h"

inline constexpr u32 kFacpCacheSize = 756;
inline constexpr u16 kDefaultSmiCommandPort = 0xB2;

// The table's length from its header. With a buffer of at least that length
// the table is copied and the result is the count copied (smaller than the
// length when the file ends early); with a smaller buffer (or none) nothing
// is copied. 0 when the table is missing or shorter than its header.
u32 ReadAcpiTable(u32 signature, void* buffer, u32 bufferSize);

// The FADT's SMI command port, 0xB2 when the FADT is missing, too short to
// declare one or declares none. The FADT is read once per run. Returns
// KIV_SUCCESS: a machine always has a port to use.
KivStatus GetSmiCommandPort(u16* port);

// Forgets the cached FADT: tests only.
void ResetAcpiTableCache();
