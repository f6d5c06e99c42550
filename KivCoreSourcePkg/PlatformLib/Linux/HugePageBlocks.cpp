// Whole-image blocks in anonymous mappings aligned for huge pages, and the
// fallback to the heap for small ones.
#include "HugePageBlocks.h"

#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

namespace {

constexpr size_t kPageSize = 4096;

// A run holds a few whole-image blocks at once (the file, the system copy,
// the new image, a per-region copy); past this many, blocks come from
// malloc and are as right.
constexpr u32 kMaxMappedBlocks = 16;
constinit HugePageMapping mMapped[kMaxMappedBlocks] = {};

}  // namespace

bool MapHugePageBlock(size_t size, HugePageMapping* mapping) {
  *mapping = {};
  if (size == 0 || size > SIZE_MAX - 2 * kHugePageSize) {
    return false;
  }
  const size_t blockSize = (size + kPageSize - 1) / kPageSize * kPageSize;
  // Room to start at a huge page's boundary; the ends past it are given back.
  const size_t reserved = blockSize + kHugePageSize;
  void* const reservation = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reservation == MAP_FAILED) {
    return false;
  }
  u8* const start = static_cast<u8*>(reservation);
  const uintptr_t at = reinterpret_cast<uintptr_t>(start);
  u8* const block = start + (kHugePageSize - at % kHugePageSize) % kHugePageSize;
  const size_t head = static_cast<size_t>(block - start);
  if (head != 0) {
    (void)munmap(start, head);
  }
  const size_t tail = reserved - head - blockSize;
  if (tail != 0) {
    (void)munmap(block + blockSize, tail);
  }
  (void)madvise(block, blockSize, MADV_HUGEPAGE);
  *mapping = {block, blockSize};
  return true;
}

void UnmapHugePageBlock(HugePageMapping* mapping) {
  if (mapping->Block != nullptr) {
    (void)munmap(mapping->Block, mapping->Size);
  }
  *mapping = {};
}

void* AllocateLargeOrSmall(u32 size, bool cleared) {
  if (size >= kHugePageSize) {
    for (HugePageMapping& slot : mMapped) {
      if (slot.Block == nullptr) {
        if (MapHugePageBlock(size, &slot)) {
          return slot.Block;
        }
        break;
      }
    }
  }
  return cleared ? calloc(size, 1) : malloc(size);
}

void FreeLargeOrSmall(void* block) {
  if (block == nullptr) {
    return;
  }
  for (HugePageMapping& slot : mMapped) {
    if (slot.Block == block) {
      UnmapHugePageBlock(&slot);
      return;
    }
  }
  free(block);
}
