// The GUID HOB that hands a firmware image in memory from one boot phase to
// the next.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PiHob.h"

#pragma pack(push, 1)
struct ImageHandoffHob {
  EFI_HOB_GUID_TYPE Header;  // offset 0
  uint64_t ImageAddress;     // offset 24, physical address of the image
  uint8_t Status;            // offset 32, 0: the image is usable
  uint8_t Unused1[4];        // offset 33
  uint32_t ImageSize;        // offset 37, in bytes
  uint8_t Unused2[8];        // offset 41
};
#pragma pack(pop)
static_assert(sizeof(ImageHandoffHob) == 49);
static_assert(offsetof(ImageHandoffHob, ImageAddress) == 24);
static_assert(offsetof(ImageHandoffHob, Status) == 32);
static_assert(offsetof(ImageHandoffHob, ImageSize) == 37);

// Offsets in the HOB's data (after the 24-byte GUID HOB header).
inline constexpr uint64_t kImageHandoffAddressData =
    offsetof(ImageHandoffHob, ImageAddress) - sizeof(EFI_HOB_GUID_TYPE);
inline constexpr uint64_t kImageHandoffSizeData = offsetof(ImageHandoffHob, ImageSize) - sizeof(EFI_HOB_GUID_TYPE);
