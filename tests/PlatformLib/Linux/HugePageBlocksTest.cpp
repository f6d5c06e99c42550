// The Linux layer's whole-image blocks: mapped at a huge page's boundary
// from a huge page's size up, freed through the one free slot, and served by
// the C library below that size or once the mapped slots are taken.
#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "HugePageBlocks.h"
#include "OsServiceHub.h"

namespace KIV_TEST_FILE {

bool OnHugePageBoundary(const void* block) { return reinterpret_cast<uintptr_t>(block) % kHugePageSize == 0; }

TEST(HugePageBlocks, ImageSizedBlocksAreAlignedAndWritableToTheirLastByte) {
  const struct {
    u32 Size;
    bool Cleared;
  } cases[] = {{kHugePageSize, false}, {16u << 20, false}, {(16u << 20) + 1, true}, {3u << 20, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    auto* block =
        static_cast<u8*>(c.Cleared ? kLinuxOsServices.MemAlloc(c.Size) : kLinuxOsServices.MemAllocUncleared(c.Size));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(OnHugePageBoundary(block));
    if (c.Cleared) {
      EXPECT_EQ(block[0] | block[c.Size / 2] | block[c.Size - 1], 0);
    }
    block[0] = 1;
    block[c.Size - 1] = 2;
    EXPECT_EQ(kLinuxOsServices.MemFree(block), 1);
  }
}

TEST(HugePageBlocks, SmallBlocksAndBlocksPastTheSlotsComeFromTheCLibrary) {
  auto* small = static_cast<u8*>(kLinuxOsServices.MemAlloc(100));
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small[99], 0);
  kLinuxOsServices.MemFree(small);

  // More image-sized blocks than there are slots (left untouched: a touch
  // costs a huge page's clearing): every one is given and freed, mapped or
  // not; afterwards the slots are free again.
  std::vector<u8*> blocks;
  for (int i = 0; i < 40; i++) {
    blocks.push_back(static_cast<u8*>(kLinuxOsServices.MemAllocUncleared(kHugePageSize)));
    ASSERT_NE(blocks.back(), nullptr);
  }
  // The C library's blocks of this size sit just past their mapping's start.
  EXPECT_FALSE(OnHugePageBoundary(blocks.back())) << "all 40 were mapped: the slots are not bounded";
  for (u8* block : blocks) {
    kLinuxOsServices.MemFree(block);
  }
  u8* again = static_cast<u8*>(kLinuxOsServices.MemAllocUncleared(kHugePageSize));
  EXPECT_TRUE(OnHugePageBoundary(again));
  kLinuxOsServices.MemFree(again);
  kLinuxOsServices.MemFree(nullptr);
}

}  // namespace
