// Where the ACPI tables keep what the utility reads: signatures, the common
// header and the FADT's fields. Both platform layers read the same tables,
// the Linux one from the kernel's copies and the UEFI one in memory.
#pragma once

#include "ByteReader.h"
#include "KivBase.h"

// A signature as a u32 whose bytes, lowest first, are its four characters.
constexpr u32 AcpiSignature(const char (&text)[5]) {
  return static_cast<u32>(static_cast<u8>(text[0])) | static_cast<u32>(static_cast<u8>(text[1])) << 8 |
         static_cast<u32>(static_cast<u8>(text[2])) << 16 | static_cast<u32>(static_cast<u8>(text[3])) << 24;
}

inline constexpr u32 kAcpiSignatureFacp = AcpiSignature("FACP");
inline constexpr u32 kAcpiSignatureDsdt = AcpiSignature("DSDT");
static_assert(kAcpiSignatureFacp == 0x50434146);
static_assert(kAcpiSignatureDsdt == 0x54445344);

// The header every table starts with.
inline constexpr u32 kAcpiHeaderSize = 36;
inline constexpr u32 kAcpiSignatureOffset = 0;
inline constexpr u32 kAcpiLengthOffset = 4;
// The FADT's u32 DSDT address and u32 SMI_CMD port.
inline constexpr u32 kFadtDsdtOffset = 40;
inline constexpr u32 kFadtSmiCommandOffset = 48;

// The SMI command port the FADT declares. False, and port untouched, when
// the FADT is too short to hold the field or declares no port (0): the
// utility never raises SMIs on port 0.
[[nodiscard]] bool FadtSmiCommandPort(const ByteReader& fadt, u16* port);
