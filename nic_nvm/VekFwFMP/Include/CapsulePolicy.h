// The platform's capsule-update policy for the NIC driver: whether an FMP
// capsule for the device still waits in the capsule HOBs (then the device
// and the framework's variables stay unlocked for it), the lock decision
// with the chipset's top-swap status, and the system checks before an
// update.
#pragma once

#include "ByteReader.h"
#include "FmpFirmware.h"

// Six wrapper GUIDs and the all-zero entry that ends the table.
inline constexpr u32 kWrapperCapsuleGuidCount = 7;
extern const EFI_GUID WrapperCapsuleGuids[kWrapperCapsuleGuidCount];

// The chipset's top-swap bytes (bit 4 each): the BIOS-control registers of
// bus 0, device 31, functions 0 and 5, in PCI Express configuration space.
// (The platform modules name the same window; the NIC driver sees nothing of
// them, and a test that links both sees both names.)
inline constexpr u64 kTopSwapPciExpressBase = 0xC0000000;
inline constexpr u64 kTopSwapAddresses[2] = {kTopSwapPciExpressBase + 0xF80DC, kTopSwapPciExpressBase + 0xFD0DC};
inline constexpr u8 kTopSwapBit = 0x10;

// Whether a capsule in the HOB list carries a payload for imageType:
// directly in an FMP capsule, or in an FMP capsule wrapped (one level) in a
// capsule of a wrapper GUID. Every size and offset is checked against the
// HOB's and the capsule's lengths; a HOB of length 0, or one beyond the
// list, ends the walk.
bool CapsulePendingInHobList(ByteReader hobList, const FmpPhysicalMemory& memory, const EFI_GUID& imageType);

// The HOB list of the configuration table, bounded by its hand-off HOB;
// false without one.
[[nodiscard]] bool FmpHobList(const FmpPhysicalMemory& memory, ByteReader* list);

// True when an FMP capsule for the NIC waits in the HOB list of the system
// table; false without a HOB list.
bool IsFmpCapsulePending(const FmpPhysicalMemory& memory);

// Lock unless a capsule for the NIC is pending or both top-swap registers
// report top swap.
bool NicLockDecision(const FmpPhysicalMemory& memory);
// The same over the firmware's memory (gFmpFirmware.Memory), as the
// framework asks it.
bool NicLockRequired();

// The system checks of SetImage: the power check reads "Setup" and allows
// the update whatever it holds; the thermal and environment checks allow it.
bool NicCheckPower();
bool NicCheckThermal();
bool NicCheckEnvironment();

inline constexpr EFI_GUID SetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr u32 kSetupVariableMaxSize = 4362;
