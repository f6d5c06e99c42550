// Helpers every platform module shares: HOB lookup, the chipset's configuration and private register windows and the
// RTC CMOS.
#pragma once

#include "KivBase.h"

#include "ByteReader.h"
#include "PiPei.h"
#include "UefiLib.h"

// The first GUID extension HOB of the list named name, or null: the list
// that the phase hand-off table opening it bounds (HobListOf), walked as
// GetFirstGuidHob walks it.
const EFI_HOB_GUID_TYPE* FindGuidHob(const void* hobList, const EFI_GUID& name);
// The same HOB for its owner to change (the HOB list is writable memory).
EFI_HOB_GUID_TYPE* FindGuidHob(void* hobList, const EFI_GUID& name);
// The boot mode of the list's phase hand-off table; false when the list
// does not start with one.
[[nodiscard]] bool HobListBootMode(const void* hobList, EFI_BOOT_MODE* bootMode);
// The data of a GUID extension HOB (after its 24-byte header, up to its
// length).
ByteReader GuidHobData(const EFI_HOB_GUID_TYPE* hob);
u8* GuidHobMutableData(EFI_HOB_GUID_TYPE* hob);

// The data of a firmware file's first section, which must be a raw one: a
// 24-bit size (the header included) and the type, or the size 0xFFFFFF and
// the real size in the next four bytes. False when the file does not start
// with a whole raw section.
[[nodiscard]] bool FirstRawSection(const ByteReader& file, ByteReader* data);

// The first PPI of the name, or null.
void* LocatePpiOrNull(const EFI_PEI_SERVICES** peiServices, const EFI_GUID& name);

// The chipset's PCI express configuration window and its private register
// space.
inline constexpr u64 kPciExpressBase = 0xC0000000;
inline constexpr u64 kPrivateRegisterBase = 0xFD000000;

// The window's address of a configuration register; false when a field lies
// outside the PCI ranges (bus 0-255, device 0-31, function 0-7, register
// 0-4095), which would otherwise reach into the neighbouring field.
[[nodiscard]] bool PciExpressAddress(u32 bus, u32 device, u32 function, u32 reg, u64* address);
// Reads of a configuration register; all ones, as for an absent device,
// when the address is outside the PCI ranges.
u8 PciRead8(u32 bus, u32 device, u32 function, u32 reg);
u16 PciRead16(u32 bus, u32 device, u32 function, u32 reg);
u32 PciRead32(u32 bus, u32 device, u32 function, u32 reg);
// A register of a port's 64 KiB; all ones for an offset beyond them.
u32 PrivateRegisterRead32(u8 portId, u32 offset);

// The chipset series from the LPC controller's device id: 5 or 4 for the
// known families, kLskSeriesUnknown for any other. Read each time: a PEI
// module running from flash has no writable globals to cache it in.
inline constexpr u8 kLskSeriesUnknown = 255;
u16 ReadLpcDeviceId();
u8 GetLskSeries();

// RTC CMOS through the index port 0x70 and the data port 0x71.
u8 BoardCmosRead(u8 index);
void BoardCmosWrite(u8 index, u8 value);
