// ACPI tables as the kernel exports them, one file per signature, and the
// SMI command port the FADT declares.
#pragma once

#include "KivBase.h"
#include "KivStatus.h"

// A signature as a u32 whose bytes, lowest first, are its four characters.
constexpr u32 AcpiSignature(const char (&text)[5]) {
  return static_cast<u32>(static_cast<u8>(text[0])) | static_cast<u32>(static_cast<u8>(text[1])) << 8 |
         static_cast<u32>(static_cast<u8>(text[2])) << 16 | static_cast<u32>(static_cast<u8>(text[3])) << 24;
}

inline constexpr u32 kAcpiSignatureFacp = AcpiSignature("FACP");
inline constexpr u32 kAcpiSignatureDsdt = AcpiSignature("DSDT");
static_assert(kAcpiSignatureFacp == 0x50434146);
static_assert(kAcpiSignatureDsdt == 0x54445344);

inline constexpr u32 kAcpiHeaderSize = 36;
inline constexpr u32 kAcpiLengthOffset = 4;
inline constexpr u32 kFadtSmiCommandOffset = 48;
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
