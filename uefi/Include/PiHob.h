// Hand-off blocks: the list of records that PEI leaves for DXE, and the
// capsule records a capsule HOB points at, laid out as the firmware lays
// them out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "UefiBaseTypes.h"

using EFI_PHYSICAL_ADDRESS = uint64_t;
using EFI_BOOT_MODE = uint32_t;

inline constexpr uint16_t EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr uint16_t EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
inline constexpr uint16_t EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
inline constexpr uint16_t EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr uint16_t EFI_HOB_TYPE_UEFI_CAPSULE = 0x000B;
inline constexpr uint16_t EFI_HOB_TYPE_UNUSED = 0xFFFE;
inline constexpr uint16_t EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

// Boot modes of the phase hand-off table.
inline constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION = 0x00;
inline constexpr EFI_BOOT_MODE BOOT_ON_S3_RESUME = 0x11;
inline constexpr EFI_BOOT_MODE BOOT_ON_FLASH_UPDATE = 0x12;
inline constexpr EFI_BOOT_MODE BOOT_IN_RECOVERY_MODE = 0x20;

#pragma pack(push, 1)
struct EFI_HOB_GENERIC_HEADER {
  uint16_t HobType;    // offset 0
  uint16_t HobLength;  // offset 2, the whole HOB, a multiple of 8
  uint32_t Reserved;   // offset 4
};

// The first HOB of the list.
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;             // offset 0
  uint32_t Version;                          // offset 8
  EFI_BOOT_MODE BootMode;                    // offset 12
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;         // offset 16
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;      // offset 24
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;     // offset 32
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;  // offset 40
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;      // offset 48, the end-of-list HOB
};

struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;  // offset 0
  EFI_GUID Name;                  // offset 8
  // the owner's data follows at offset 24
};
struct EFI_HOB_UEFI_CAPSULE {
  EFI_HOB_GENERIC_HEADER Header;  // offset 0
  uint64_t BaseAddress;           // offset 8
  uint64_t Length;                // offset 16
};
struct EFI_CAPSULE_HEADER {
  EFI_GUID CapsuleGuid;       // offset 0
  uint32_t HeaderSize;        // offset 16
  uint32_t Flags;             // offset 20
  uint32_t CapsuleImageSize;  // offset 24
};
// The body of an FMP capsule; ItemOffsetList follows with one u64 per
// embedded driver, then one per payload.
struct EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER {
  uint32_t Version;              // offset 0
  uint16_t EmbeddedDriverCount;  // offset 4
  uint16_t PayloadItemCount;     // offset 6
};
struct EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER {
  uint32_t Version;                 // offset 0
  EFI_GUID UpdateImageTypeId;       // offset 4
  uint8_t UpdateImageIndex;         // offset 20
  uint8_t Reserved[3];              // offset 21
  uint32_t UpdateImageSize;         // offset 24
  uint32_t UpdateVendorCodeSize;    // offset 28
  uint64_t UpdateHardwareInstance;  // offset 32 (version 2 on)
};
#pragma pack(pop)
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) == 12);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48);
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);
static_assert(sizeof(EFI_HOB_UEFI_CAPSULE) == 24);
static_assert(sizeof(EFI_CAPSULE_HEADER) == 28);
static_assert(sizeof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_HEADER) == 8);
static_assert(offsetof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER, UpdateImageTypeId) == 4);
static_assert(sizeof(EFI_FIRMWARE_MANAGEMENT_CAPSULE_IMAGE_HEADER) == 40);

// The configuration-table entry that points at the HOB list.
inline constexpr EFI_GUID kEfiHobListGuid = {
    0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID kEfiFmpCapsuleGuid = {
    0x6DCBD5ED, 0xE82D, 0x4C44, {0xBD, 0xA1, 0x71, 0x94, 0x19, 0x9A, 0xD9, 0x2A}};
