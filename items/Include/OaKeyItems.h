// The OEM activation key items.
#pragma once

#include "FlashEngine.h"
#include "KivBase.h"
#include "KivStatus.h"

// Where the key area of the system's "$FID" record lies in a copy of the
// flash, and the FFS file that holds it.
struct OaFidArea {
  const u8* SystemKey;  // the kept system record's area
  u32 Length;
  u32 At;      // of the area in the copy
  u32 Holder;  // of the holding FFS file in the copy
};

// The area in copy (size bytes) that takes the system's key. KIV_SUCCESS, or
// KIV_ERR_OA_UNSUPPORTED with its warning printed when the system or the
// copy has no usable record.
[[nodiscard]] KivStatus FindOaFidArea(const u8* copy, u32 size, OaFidArea* area);
// Writes area.Length bytes into the copy's area and keeps the holding file's
// data checksum right. KIV_SUCCESS, or KIV_ERR_OUT_OF_MEMORY with nothing
// written when the holder's header or the area leaves the copy.
[[nodiscard]] KivStatus PatchOaFidArea(u8* copy, u32 size, const OaFidArea& area, const u8* bytes);
// Marks the rows of the type that share a byte with [start, start + length)
// and returns their summed size.
u32 SelectOaBlocks(BlockSelection* selection, u8 type, u64 start, u64 length);
// The boot-block rows that hold the area and the file header whose checksum
// changes with it, marked as SelectOaBlocks does.
u32 SelectOaFidBlocks(BlockSelection* selection, const OaFidArea& area);

// Frees the image copy and the block selection and forgets the key file
// and the flags: tests and the run's reset.
void ResetOaKeyItemsState();
