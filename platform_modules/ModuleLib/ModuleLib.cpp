// What every platform module shares: GUID HOB lookup, the firmware file's
// raw section, PPI lookup, the chipset's register windows and the RTC CMOS.
#include "ModuleLib.h"

#include "BoardIo.h"

const EFI_HOB_GUID_TYPE* FindGuidHob(const void* hobList, const EFI_GUID& name) {
  ByteReader list;
  ByteReader hob;
  // Fails when the list has no hand-off table that bounds it or has no HOB with this name.
  if (!HobListOf(hobList, &list) || !GetFirstGuidHob(list, name, &hob)) {
    return nullptr;
  }
  return reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob.Data());
}

EFI_HOB_GUID_TYPE* FindGuidHob(void* hobList, const EFI_GUID& name) {
  // Casting away const restores the writability of the list the caller passed in.
  return const_cast<EFI_HOB_GUID_TYPE*>(FindGuidHob(static_cast<const void*>(hobList), name));
}

bool HobListBootMode(const void* hobList, EFI_BOOT_MODE* bootMode) {
  EFI_HOB_HANDOFF_INFO_TABLE handoff{};
  // On failure, *bootMode is left untouched.
  if (!ReadHobHandoff(hobList, &handoff)) {
    return false;
  }
  *bootMode = handoff.BootMode;
  return true;
}

ByteReader GuidHobData(const EFI_HOB_GUID_TYPE* hob) {
  // FindGuidHob returns only HOBs at least as long as their header.
  return ByteReader(reinterpret_cast<const u8*>(hob) + sizeof(EFI_HOB_GUID_TYPE),
                    hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE));
}

// Unlike GuidHobData, this does no length check, so the caller must stay within the HOB's
// HobLength.
u8* GuidHobMutableData(EFI_HOB_GUID_TYPE* hob) { return reinterpret_cast<u8*>(hob) + sizeof(EFI_HOB_GUID_TYPE); }

bool FirstRawSection(const ByteReader& file, ByteReader* data) {
  u32 word = 0;
  // The top byte is the section type and the low 24 bits are the size. For example, a size field
  // of 0x000104 gives 0x100 data bytes starting at offset 4.
  if (!file.ReadU32(0, &word) || (word >> 24) != EFI_SECTION_RAW) {
    return false;
  }
  u32 sectionSize = word & 0xFFFFFF;
  u32 headerSize = 4;
  // An all-ones size field marks the extended form, where the real size follows in a second word.
  if (sectionSize == 0xFFFFFF) {
    headerSize = 8;
    if (!file.ReadU32(4, &sectionSize)) {
      return false;
    }
  }
  // A size below the header size is rejected before the subtraction could wrap. Sub fails when the
  // section runs past the file.
  return sectionSize >= headerSize && file.Sub(headerSize, sectionSize - headerSize, data);
}

void* LocatePpiOrNull(const EFI_PEI_SERVICES** peiServices, const EFI_GUID& name) {
  void* ppi = nullptr;
  // Any LocatePpi error, including an absent PPI, becomes null. Instance 0 is the first PPI of the
  // name.
  if (EfiError((*peiServices)->LocatePpi(peiServices, &name, 0, nullptr, &ppi))) {
    return nullptr;
  }
  return ppi;
}

bool PciExpressAddress(u32 bus, u32 device, u32 function, u32 reg, u64* address) {
  if (bus > 255 || device > 31 || function > 7 || reg > 4095) {
    return false;
  }
  *address = kPciExpressBase + (static_cast<u64>(bus) << 20) + (device << 15) + (function << 12) + reg;
  return true;
}

u8 PciRead8(u32 bus, u32 device, u32 function, u32 reg) {
  u64 address = 0;
  return PciExpressAddress(bus, device, function, reg, &address) ? BoardIo()->MmioRead8(address) : 0xFF;
}

u16 PciRead16(u32 bus, u32 device, u32 function, u32 reg) {
  u64 address = 0;
  return PciExpressAddress(bus, device, function, reg, &address) ? BoardIo()->MmioRead16(address) : 0xFFFF;
}

u32 PciRead32(u32 bus, u32 device, u32 function, u32 reg) {
  u64 address = 0;
  return PciExpressAddress(bus, device, function, reg, &address) ? BoardIo()->MmioRead32(address) : 0xFFFFFFFF;
}

u32 PrivateRegisterRead32(u8 portId, u32 offset) {
  // Each port owns 64 KiB, so a larger offset would reach the next port's registers.
  if (offset > 0xFFFF) {
    return 0xFFFFFFFF;
  }
  // For example, port 0x12 at offset 4 gives the address 0xFD120004.
  return BoardIo()->MmioRead32(kPrivateRegisterBase + (static_cast<u64>(portId) << 16) + offset);
}

// Device id at register 2 of bus 0, device 31, function 0.
u16 ReadLpcDeviceId() { return PciRead16(0, 31, 0, 2); }

u8 GetLskSeries() {
  // The chipset families of the board (device ids masked with 0xFFE0).
  constexpr u16 kSeries5Family = 0x5100;
  constexpr u16 kSeries4Families[] = {0x5200, 0x5240};
  // The mask drops the low five bits. For example, 0x521F maps to 0x5200 and 0x5245 maps to
  // 0x5240, both series 4.
  const u16 family = ReadLpcDeviceId() & 0xFFE0;
  if (family == kSeries5Family) {
    return 5;
  }
  for (u16 series4 : kSeries4Families) {
    if (family == series4) {
      return 4;
    }
  }
  return kLskSeriesUnknown;
}

u8 BoardCmosRead(u8 index) {
  // The index must be written before the data port is accessed.
  BoardIo()->IoWrite8(0x70, index);
  return BoardIo()->IoRead8(0x71);
}

void BoardCmosWrite(u8 index, u8 value) {
  BoardIo()->IoWrite8(0x70, index);
  BoardIo()->IoWrite8(0x71, value);
}
