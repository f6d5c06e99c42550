#include "ModuleLib.h"

#include "BoardIo.h"

const EFI_HOB_GUID_TYPE* FindGuidHob(const void* hobList, const EFI_GUID& name) {
  ByteReader list;
  ByteReader hob;
  if (!HobListOf(hobList, &list) || !GetFirstGuidHob(list, name, &hob)) {
    return nullptr;
  }
  return reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob.Data());
}

EFI_HOB_GUID_TYPE* FindGuidHob(void* hobList, const EFI_GUID& name) {
  return const_cast<EFI_HOB_GUID_TYPE*>(FindGuidHob(static_cast<const void*>(hobList), name));
}

bool HobListBootMode(const void* hobList, EFI_BOOT_MODE* bootMode) {
  EFI_HOB_HANDOFF_INFO_TABLE handoff{};
  if (!ReadHobHandoff(hobList, &handoff)) {
    return false;
  }
  *bootMode = handoff.BootMode;
  return true;
}

ByteReader GuidHobData(const EFI_HOB_GUID_TYPE* hob) {
  // FindGuidHob returns only HOBs at least as long as their header.
  return ByteReader(reinterpret_cast<const uint8_t*>(hob) + sizeof(EFI_HOB_GUID_TYPE),
                    hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE));
}

uint8_t* GuidHobMutableData(EFI_HOB_GUID_TYPE* hob) {
  return reinterpret_cast<uint8_t*>(hob) + sizeof(EFI_HOB_GUID_TYPE);
}

bool FirstRawSection(const ByteReader& file, ByteReader* data) {
  uint32_t word = 0;
  if (!file.ReadU32(0, &word) || (word >> 24) != EFI_SECTION_RAW) {
    return false;
  }
  uint32_t sectionSize = word & 0xFFFFFF;
  uint32_t headerSize = 4;
  if (sectionSize == 0xFFFFFF) {
    headerSize = 8;
    if (!file.ReadU32(4, &sectionSize)) {
      return false;
    }
  }
  return sectionSize >= headerSize && file.Sub(headerSize, sectionSize - headerSize, data);
}

void* LocatePpiOrNull(const EFI_PEI_SERVICES** peiServices, const EFI_GUID& name) {
  void* ppi = nullptr;
  if (EfiError((*peiServices)->LocatePpi(peiServices, &name, 0, nullptr, &ppi))) {
    return nullptr;
  }
  return ppi;
}

bool PciExpressAddress(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg, uint64_t* address) {
  if (bus > 255 || device > 31 || function > 7 || reg > 4095) {
    return false;
  }
  *address = kPciExpressBase + (static_cast<uint64_t>(bus) << 20) + (device << 15) + (function << 12) + reg;
  return true;
}

uint8_t PciRead8(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) {
  uint64_t address = 0;
  return PciExpressAddress(bus, device, function, reg, &address) ? BoardIo()->MmioRead8(address) : 0xFF;
}

uint16_t PciRead16(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) {
  uint64_t address = 0;
  return PciExpressAddress(bus, device, function, reg, &address) ? BoardIo()->MmioRead16(address) : 0xFFFF;
}

uint32_t PciRead32(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg) {
  uint64_t address = 0;
  return PciExpressAddress(bus, device, function, reg, &address) ? BoardIo()->MmioRead32(address) : 0xFFFFFFFF;
}

uint32_t PrivateRegisterRead32(uint8_t portId, uint32_t offset) {
  if (offset > 0xFFFF) {
    return 0xFFFFFFFF;
  }
  return BoardIo()->MmioRead32(kPrivateRegisterBase + (static_cast<uint64_t>(portId) << 16) + offset);
}

uint16_t ReadLpcDeviceId() { return PciRead16(0, 31, 0, 2); }

uint8_t GetLskSeries() {
  // The chipset families of the board (device ids masked with 0xFFE0).
  constexpr uint16_t kSeries5Family = 0x5100;
  constexpr uint16_t kSeries4Families[] = {0x5200, 0x5240};
  const uint16_t family = ReadLpcDeviceId() & 0xFFE0;
  if (family == kSeries5Family) {
    return 5;
  }
  for (uint16_t series4 : kSeries4Families) {
    if (family == series4) {
      return 4;
    }
  }
  return kLskSeriesUnknown;
}

uint8_t BoardCmosRead(uint8_t index) {
  BoardIo()->IoWrite8(0x70, index);
  return BoardIo()->IoRead8(0x71);
}

void BoardCmosWrite(uint8_t index, uint8_t value) {
  BoardIo()->IoWrite8(0x70, index);
  BoardIo()->IoWrite8(0x71, value);
}
