// Blocks of a whole image's size (the file, the system copy, the new image,
// the simulated flash) in anonymous mappings that start at a huge page's
// boundary and carry the huge-page advice, so that the kernel can back them
// with 2 MiB pages: a fresh 16 MiB buffer then costs 8 first touches
// instead of 4096. The advice is only a hint; where the kernel refuses
// huge pages, the block is as right, with small pages.
#pragma once

#include <stddef.h>

#include "KivBase.h"

inline constexpr size_t kHugePageSize = size_t{2} << 20;

// An aligned mapping: Block is where the bytes start, Size how many pages'
// worth of bytes are mapped from there.
struct HugePageMapping {
  u8* Block;
  size_t Size;
};

// Maps size zero-filled bytes at a huge page's boundary and advises huge
// pages for them. False when the mapping is refused (nothing is left mapped).
[[nodiscard]] bool MapHugePageBlock(size_t size, HugePageMapping* mapping);
void UnmapHugePageBlock(HugePageMapping* mapping);

// The platform's large blocks: sizes of a huge page or more are mapped and
// remembered, so that LinuxMemFree unmaps them at once; smaller sizes, and
// any that cannot be mapped, come from the C library (null from there when
// memory is exhausted). Mapped blocks are zero-filled.
void* AllocateLargeOrSmall(u32 size, bool cleared);
// Unmaps a block AllocateLargeOrSmall mapped, or frees it; null is ignored.
void FreeLargeOrSmall(void* block);
