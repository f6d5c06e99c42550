// The embedded-controller items: "/E" writes the EC blocks of the system
// flash from the ROM file (or merges a smaller EC image into a copy of the
// system ROM first), "/ECUF" writes them only when the file's EC version is
// newer than the flash's, and the EC image file item hands a separate EC
// file to the firmware, which programs the controller's own flash with it.
#pragma once

#include "KivBase.h"
#include "KivCore.h"
#include "KivStatus.h"

// ---------------------------------------------------------------------------
// Decisions, apart from the steps that act on them

// Where an EC area lies in flash and where its version is: Offset from the
// area's start, compared under Mask.
struct EcVersionPlace {
  u32 Start;
  u32 Size;
  u32 Offset;
  u32 Mask;
};

// Compares the u32 at place.Offset of the flash's EC area (systemArea, the
// bytes read from place.Start on) with the u32 at place.Start +
// place.Offset of the file's image, both under the mask: *updateNeeded is 1
// when the file's is the larger, compared unsigned. KIV_SUCCESS, or
// KIV_ERR_EC_HEADER_TABLE (*updateNeeded untouched) when either version
// would be read outside its buffer.
[[nodiscard]] KivStatus DecideEcUpdate(const u8* systemArea, u32 systemLength, const u8* image, u32 imageSize,
                                       const EcVersionPlace& place, u8* updateNeeded);

// The "/ECUF" check of a ROM file: the EC image in its area [ecStart,
// ecStart + ecSize) must carry a valid "$ZOREC" header and checksum, then its
// version is compared with the flash's (read from the place the "$ECB"
// block or the ROM information names) as DecideEcUpdate does; *updateNeeded
// is left alone where the firmware says the versions are not compared.
// KIV_SUCCESS; KIV_ERR_EC_ROM_INVALID (no area in the file),
// KIV_ERR_EC_HEADER_TABLE (no header, or a version outside its buffer),
// KIV_ERR_EC_ROM_CHECKSUM, KIV_ERR_EC_DENIES_UPDATE (no EC block),
// KIV_ERR_FLASH_READ or KIV_ERR_OUT_OF_MEMORY.
[[nodiscard]] KivStatus CheckEcUpdateImage(const u8* image, u32 size, u32 ecStart, u32 ecSize, u8* updateNeeded);

// Copies an EC image into a system ROM copy at ecStart. KIV_SUCCESS, or
// KIV_ERR_EC_ROM_INVALID with nothing copied when the image is empty, is
// larger than the EC area (ecSize) or would leave the copy.
[[nodiscard]] KivStatus MergeEcImage(u8* system, u32 systemSize, const u8* ec, u32 ecLength, u32 ecStart, u32 ecSize);

// Frees what the items hold and clears their state (the run's reset).
void ResetEcRegionItemsState();
void ResetEcImageFileState();
