// The exchanges of the Tallow update mode that are not HXPR requests: a
// package placed in the firmware's Tallow memory and handed over by a write
// to the IoTrap port, after which the firmware's status stands where the
// package began; and the presence test of the QZ interface's PCI function
// through the configuration ports 0xCF8 and 0xCFC.
#pragma once

#include <stddef.h>

#include "KivBase.h"

// What the firmware leaves at the start of its Tallow memory after the
// IoTrap write.
struct __attribute__((packed)) TallowStatus {
  u16 Status;          // 0: 0 success
  u16 AdditionalData;  // 2
  u16 TerminalLine;    // 4: the script line the firmware stopped at
  u8 Flags;            // 6: kTallowStatusSecurity reported as SE
  u8 Reserved;         // 7
};
static_assert(sizeof(TallowStatus) == 8);
static_assert(offsetof(TallowStatus, Flags) == 6);

inline constexpr u8 kTallowStatusSecurity = 0x02;
// The status of a package that could not be placed in the memory.
inline constexpr u16 kTallowNotPlaced = 0xFFFF;
inline constexpr TallowStatus kTallowStatusNotPlaced = {kTallowNotPlaced, 0, 0, 0, 0};
// The certificate's slot: this many bytes before the memory's end, up to it.
inline constexpr u32 kTallowCertificateSlot = 0x28000;

// The Tallow memory as the firmware describes it (the KTNV data).
struct TallowMemory {
  u64 Address;     // physical; 0: none
  u32 SizeMb;      // in MB; 0 or above 0xFF: no memory this interface describes
  u32 IoTrapPort;  // 0: none
};

// Whether a package (body at the memory's start, the certificate in its
// slot) fits a memory of memorySize bytes: the body must stay clear of the
// slot and the certificate inside it. All arithmetic in 64 bits.
[[nodiscard]] bool TallowPackageFits(u64 memorySize, u64 bodySize, u64 certificateSize, bool withCertificate);

// Places the body at the memory's start (and the certificate in its slot
// when placeCertificate is set), triggers the firmware through the IoTrap
// port when trigger is set and returns the status it leaves.
// kTallowStatusNotPlaced, nothing written, when flash writes are over for
// the run (FlashWritesAllowed), the memory's values are 0 or out of range,
// the body is shorter than a status, the package does not fit or the memory
// cannot be mapped; kTallowStatusNotPlaced too when the status area still
// holds what was placed there (the firmware did not answer).
TallowStatus PlaceTallowPackage(const TallowMemory& memory, const u8* body, u32 bodySize, const u8* certificate,
                                u32 certificateSize, bool placeCertificate, bool trigger);

// True when the QZ interface's PCI function (bus 0, device 22, function 0)
// answers the read of its register 0.
bool QzPciFunctionPresent();
