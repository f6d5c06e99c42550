// The few UEFI base types that the utility core, the UEFI layer, the NIC
// driver and the firmware modules share, laid out as UEFI lays them out.
#pragma once

#include <cstdint>

typedef uint64_t EFI_STATUS_VALUE;

#pragma pack(push, 1)
struct EFI_GUID {
  uint32_t Data1;    // offset 0
  uint16_t Data2;    // offset 4
  uint16_t Data3;    // offset 6
  uint8_t Data4[8];  // offset 8
};
#pragma pack(pop)
static_assert(sizeof(EFI_GUID) == 16);
