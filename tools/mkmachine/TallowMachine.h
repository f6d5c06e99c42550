// The Tallow side of a simulated machine: the DSDT that describes the
// firmware's protected update interface (the "KTNV" operation region and its
// fields) and carries the platform markers "BIMC" and "VRZK", the KTNV data
// in physical memory, the firmware.conf lines of the IoTrap and the Tallow
// memory (sim/Include/SimTallow.h), and the Tallow variables. The records are
// sim/Include/TallowFirmwareRecords.h; sim/README.md describes the whole.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>

#include "RomImageBuilder.h"

// Where the KTNV data and the Tallow memory lie, and what KTNV holds. A
// field the DSDT leaves out (Ktfw or Ktts false) becomes a reserved field of
// the same width, so the others keep their place.
struct TallowProfile {
  uint64_t NvsAddress = 0x7B000000;     // the KTNV region, and so KTMA's address
  uint32_t MemoryAddress = 0x70000000;  // KTMA: the Tallow memory
  uint8_t MemorySizeMb = 16;            // KTMS
  uint16_t IoTrapPort = 0x820;          // KTIA
  uint32_t RecoveryAddress = 0;         // KTRA
  bool Ktfw = true;
  uint8_t KtfwValue = 1;
  bool Ktts = true;
  uint16_t KttsValue = 2;
};

// The DSDT's platform markers: "BIMC" (a two-plus-two platform) and "VRZK",
// whose following byte carries the OVT mode (bit 0 fault-tolerant, bit 1
// eMMC).
struct PlatformMarkers {
  bool Bimc = false;
  std::optional<uint8_t> Vrzk;  // 0 to 7
};

// The DSDT: the empty \_SB scope of the default machine, then, when tallow
// is given, OperationRegion (KTNV, SystemMemory, NvsAddress, 0x100) and its
// Field (KTMA 64, KTMS 8, KTIA 16, 16 reserved, KTRA 32, 16 reserved, KTFW 8,
// KTTS 16, reserved to the region's end); then Name (BIMC, One) and
// Method (VRZK, N) { Return (N) }, whose method flags are the byte after the
// name.
Bytes BuildPlatformDsdt(const TallowProfile* tallow, const PlatformMarkers& markers);

// The 22 bytes of KTNV data (TallowNvsData).
Bytes BuildTallowNvsData(const TallowProfile& profile);

// Writes the DSDT, the KTNV data into dev/mem and the firmware's IoTrap and
// memory lines; tallow null: the DSDT with the markers alone. False with
// errno when a file cannot be written.
bool AddPlatformDsdt(const std::string& machine, const TallowProfile* tallow, const PlatformMarkers& markers);

// The Tallow variables, each written only when given: the flow order (one
// byte per module row) and, as UCS-2 text without a terminator, the
// non-BIOS-area list and the skip list.
struct TallowVariables {
  std::optional<Bytes> Flow;
  std::optional<std::string> NonBiosArea;
  std::optional<std::string> SkipList;
};
bool WriteTallowVariables(const std::string& machine, const TallowVariables& variables);

inline constexpr EFI_GUID kTallowFlowGuid = {
    0x51493A47, 0x48A1, 0x4874, {0xB9, 0x66, 0x0C, 0xCD, 0x12, 0x3B, 0x18, 0xA8}};
inline constexpr EFI_GUID kTallowListGuid = {
    0xFC3C0874, 0x04F8, 0x49B3, {0xBB, 0xDF, 0xF1, 0x83, 0xF7, 0xA2, 0xE4, 0xBF}};
