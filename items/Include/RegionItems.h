// The region items: five pairs of an open item, which takes the region's
// word and checks the region before anything is written, and a program item,
// which builds what goes to flash and writes it through the block engine.
// The boot-block and main-block program items build a new image from the ROM
// image with what must survive an update carried over from the system ROM
// (ROM holes, SLP holes, the OEM activation key); the non-critical-block
// items copy their blocks into the system ROM copy instead.
#pragma once

#include "FlashEngine.h"
#include "KivCore.h"
#include "KivBase.h"
#include "KivStatus.h"
#include "RegionBlocks.h"
#include "RomHoles.h"
#include "RomLayout.h"

// The new image of the last boot-block or main-block preparation (the
// system ROM size), null when none is held.
const u8* GetNewImage();
// Frees the new image and the items' block selection (the end item).
void FreeRegionImages();
// Frees what FreeRegionImages frees and clears every pair's state: tests.
void ResetRegionItemsState();
// Clears the ROM-hole items' state: tests.
void ResetRomHoleItemsState();

// The block selection of the region items (the EC and ROM-hole items use it
// too): one byte per row of the block table, allocated once per table and
// installed for the block engine. Null without memory.
BlockSelection* TakeRegionSelection();

// The progress callback of the secure uploads: " Loading File To Verify
// Memory ...... " with the offset and percentage while running, "Done" at
// the end (running 0).
void ShowVerifyProgress(u32 total, u32 done, u32 running);

// ---------------------------------------------------------------------------
// Words

// The highest number a numbered word ("/K" or "/L" and a number) names.
inline constexpr u32 kMaxWordIndex = 15;
// A word that selects an item together with the file (argument 1): the item
// is selected, the word and the file are consumed, and the file becomes the
// ROM file when none was named.
void TakeRegionWord(ArgList* args, ArgRecord* word, QueueItem* item);
// The number after a two-character word ("/K", "/L"): taken when each of
// the next two characters is a digit or the end of the word; the number is
// the digits the rest begins with (characters after those two are not
// tested: "/L12x" gives 12, "/L123" 123, capped a little above
// kMaxWordIndex so that it cannot wrap). False when not taken.
[[nodiscard]] bool ReadWordIndex(const char* word, u32* number);

// ---------------------------------------------------------------------------
// Decisions, apart from the steps that act on them

// Whether the system's OEM activation key (in its kept "$FID" record) can be
// carried into the image's record.
enum class OaKeyFit : u8 {
  Fits,
  NoSystemKey,   // no system record, or its key field leaves it
  NoFileRecord,  // the image has no "$FID" record of StructVersion 4
  DoesNotFit,    // the image's key field is shorter, leaves its record or
                 // its FFS file, or the record's file cannot be found
};
struct OaKeyCarry {
  const u8* Key;  // the system's key bytes
  u32 Length;
  u32 KeyAt;   // where they go in the image (Fits only)
  u32 Holder;  // the image's FFS file that holds the record (Fits only)
};
OaKeyFit PlanOaKeyCarry(const u8* systemFid, u32 systemFidSize, const u8* image, u32 imageSize, OaKeyCarry* plan);
// Carries the system's OEM activation key into the image's "$FID" record and
// keeps the holding FFS file's data checksum valid. False, with nothing
// written, unless PlanOaKeyCarry finds that it fits.
bool PreserveOaKey(const u8* system, u8* image, u32 imageSize);
// KIV_ERR_OA_KEY_EMPTY when the area is all 0xFF or all 0x00, else
// KIV_SUCCESS.
[[nodiscard]] KivStatus CheckAreaBlank(const u8* area, u32 length);
