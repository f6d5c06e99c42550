// A patch record as a builder makes one: zero-filled by MemAlloc, the area
// and its kind set, placement asked for unless said otherwise.
#pragma once

#include "FlashEngine.h"
#include "OsServices.h"

inline FlashPatch* NewPatch(u32 offset, u32 size, u8 ffs, u8 checkPlacement = 1) {
  FlashPatch* patch = static_cast<FlashPatch*>(MemAlloc(sizeof(FlashPatch)));
  patch->Offset = offset;
  patch->Size = size;
  patch->HasFfsHeader = ffs;
  patch->CheckPlacement = checkPlacement;
  return patch;
}
