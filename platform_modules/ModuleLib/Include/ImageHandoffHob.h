// The GUID HOB that hands a firmware image in memory from one boot phase to
// the next.
#pragma once

#include <cstddef>
#include "KivBase.h"

#include "PiHob.h"

#pragma pack(push, 1)
struct ImageHandoffHob {
  EFI_HOB_GUID_TYPE Header;  // offset 0
  u64 ImageAddress;          // offset 24, physical address of the image
  u8 Status;                 // offset 32, 0: the image is usable
  u8 Unused1[4];             // offset 33
  u32 ImageSize;             // offset 37, in bytes
  u8 Unused2[8];             // offset 41
};
#pragma pack(pop)
static_assert(sizeof(ImageHandoffHob) == 49);
static_assert(offsetof(ImageHandoffHob, ImageAddress) == 24);
static_assert(offsetof(ImageHandoffHob, Status) == 32);
static_assert(offsetof(ImageHandoffHob, ImageSize) == 37);

// Offsets in the HOB's data (after the 24-byte GUID HOB header).
inline constexpr u64 kImageHandoffAddressData = offsetof(ImageHandoffHob, ImageAddress) - sizeof(EFI_HOB_GUID_TYPE);
inline constexpr u64 kImageHandoffSizeData = offsetof(ImageHandoffHob, ImageSize) - sizeof(EFI_HOB_GUID_TYPE);
