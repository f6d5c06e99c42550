// The SMI data buffer: the size loop of its allocation, its hand-out and
// release, the triggers, and the request heads kept across the hook runs.
#include "SmiBuffer.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "FakePlatform.h"
#include "FlashIfc.h"
#include "KivStatus.h"

namespace KIV_TEST_FILE {

// The provider: gives a buffer of at most mLargest bytes and records the
// sizes asked for and given back.
u32 mLargest;
std::vector<u32> mAsked;
std::vector<std::pair<u64, u32>> mFreed;
std::vector<std::pair<u16, u8>> mSmis;
alignas(16) u8 mMemory[kSmiBufferNominalSize];

class SmiBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mLargest = kSmiBufferNominalSize;
    mAsked.clear();
    mFreed.clear();
    mSmis.clear();
    memset(mMemory, 0, sizeof mMemory);
    mTable = kFakeOsServices;
    mTable.AllocPhysicalBuffer = [](u32 size, u64* physical, void** virtualAddress) {
      mAsked.push_back(size);
      if (size > mLargest) {
        return false;
      }
      *physical = 0x7A000000;
      *virtualAddress = mMemory;
      return true;
    };
    mTable.FreePhysicalBuffer = [](u64 physical, u32 size) {
      mFreed.emplace_back(physical, size);
      return 1;
    };
    mTable.SmiWrite8 = [](u16 port, u8 value) { mSmis.emplace_back(port, value); };
    InstallOsServices(&mTable);
  }

  FakePlatform mPlatform;
  FakePlatformScope mScope{&mPlatform};
  OsServiceTable mTable{};
};

TEST_F(SmiBufferTest, SizeLoopTriesEveryStepDownTo0x2000) {
  const struct {
    const char* Name;
    u32 Largest;
    bool Obtained;
    u32 Size;
    size_t Attempts;
  } cases[] = {
      {"full size", 0x11000, true, 0x11000, 1},
      {"one step down", 0x10FFF, true, 0x10000, 2},
      {"the smallest", 0x2000, true, 0x2000, 16},
      {"none", 0x1FFF, false, 0, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetSmiBufferState();
    mAsked.clear();
    mLargest = c.Largest;
    EXPECT_EQ(AllocSmiBuffer(), c.Obtained ? KIV_SUCCESS : KIV_ERR_MEMORY_MANAGER);
    EXPECT_EQ(SmiBufferSize, c.Size);
    ASSERT_EQ(mAsked.size(), c.Attempts);
    for (size_t i = 0; i < mAsked.size(); i++) {
      EXPECT_EQ(mAsked[i], 0x11000 - 0x1000 * i);
    }
    EXPECT_EQ(gpIntrBuf, c.Obtained ? mMemory : nullptr);
  }
}

TEST_F(SmiBufferTest, HandOutNeedsTheWholeSizeAsked) {
  mLargest = 0x10000;
  ASSERT_EQ(AllocSmiBuffer(), KIV_SUCCESS);
  u64 physical = 0;
  u8* buffer = nullptr;
  EXPECT_EQ(GetSmiBuffer(0x10000, &physical, &buffer), KIV_SUCCESS);
  EXPECT_EQ(physical, 0x7A000000u);
  EXPECT_EQ(buffer, mMemory);
  EXPECT_EQ(GetSmiBuffer(0x11000, &physical, &buffer), KIV_ERR_OUT_OF_MEMORY);
  EXPECT_EQ(gStatus, KIV_SUCCESS);  // the caller decides what the run makes of it
}

TEST_F(SmiBufferTest, ReleaseGivesBackWhatWasObtainedOnce) {
  FreeSmiBuffer();
  EXPECT_TRUE(mFreed.empty());
  ASSERT_EQ(AllocSmiBuffer(), KIV_SUCCESS);
  SmiBufferPhysical = 0;  // a user forgetting the address
  FreeSmiBuffer();
  FreeSmiBuffer();
  EXPECT_EQ(mFreed, (std::vector<std::pair<u64, u32>>{{0x7A000000, 0x11000}}));
  u64 physical = 0;
  u8* buffer = nullptr;
  EXPECT_NE(GetSmiBuffer(0x1000, &physical, &buffer), KIV_SUCCESS);
}

TEST_F(SmiBufferTest, TriggersWriteTheirValueToTheSmiPort) {
  gSmiPort = 0xB2;
  const struct {
    int (*Trigger)();
    u8 Value;
  } cases[] = {
      {TriggerSmiFlashEnable, 0x20},   {TriggerSmiFlashRead, 0x21},    {TriggerSmiFlashErase, 0x22},
      {TriggerSmiFlashWrite, 0x23},    {TriggerSmiFlashDisable, 0x24}, {TriggerSmiRomInfo, 0x25},
      {TriggerSmiFaultTolerant, 0x28},
  };
  for (const auto& c : cases) {
    mSmis.clear();
    EXPECT_EQ(c.Trigger(), 1);
    EXPECT_EQ(mSmis, (std::vector<std::pair<u16, u8>>{{0xB2, c.Value}}));
  }
  mSmis.clear();
  EXPECT_EQ(IssueFlashSmi(0x26), 1);
  EXPECT_EQ(mSmis, (std::vector<std::pair<u16, u8>>{{0xB2, 0x26}}));
}

// A hook between the save and the restore may scribble on the head; what it
// wrote is undone, except the ROM information's Implemented byte, which is
// the firmware's answer.
TEST_F(SmiBufferTest, HeadsAreKeptAcrossTheHooks) {
  ASSERT_EQ(AllocSmiBuffer(), KIV_SUCCESS);
  const struct {
    u8 Value;
    u32 Kept;  // bytes put back
    bool KeepsImplemented;
  } cases[] = {
      {0x20, 17, false}, {0x21, 17, false}, {0x22, 17, false}, {0x23, 17, false}, {0x25, 25, true},
      {0x24, 0, false},  {0x26, 0, false},  {0x28, 0, false},  {0x2A, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Value));
    for (u32 i = 0; i < 32; i++) {
      gpIntrBuf[i] = static_cast<u8>(i);
    }
    SaveSmiRequestHeader(c.Value);
    memset(gpIntrBuf, 0xEE, 32);
    RestoreSmiRequestHeader(c.Value);
    for (u32 i = 0; i < 32; i++) {
      const bool kept = i < c.Kept && !(c.KeepsImplemented && i == kRomInfoImplementedOffset);
      EXPECT_EQ(gpIntrBuf[i], kept ? i : 0xEE) << "byte " << i;
    }
  }
  // The hook runs do the same around their (empty) hooks.
  EXPECT_EQ(RunPreSmiHooks(0x21, 0, 0, nullptr, nullptr), KIV_SUCCESS);
  EXPECT_EQ(RunPostSmiHooks(0x25, 0, 0, nullptr, nullptr), KIV_SUCCESS);
}

// A buffer too short for a request's head holds no answer: the requests
// refuse it before raising their SMI, and the heads kept across the hooks
// are neither read nor written past its end. Each buffer is exactly as long
// as it says, so a sanitizer sees any byte touched beyond it.
TEST_F(SmiBufferTest, BufferShorterThanARequestHeadIsNeitherReadNorWrittenPast) {
  const struct {
    u32 Size;
    int EnableStatus;
    bool FaultTolerantRaised;  // the 6-byte request fits
    bool BlockHeadKept;        // the 17-byte head fits
    bool RomInfoHeadKept;      // the 25-byte head fits
  } cases[] = {
      {1, KIV_ERR_BIOS_BUFFER, false, false, false}, {5, KIV_ERR_BIOS_BUFFER, false, false, false},
      {6, KIV_ERR_BIOS_BUFFER, true, false, false},  {16, KIV_ERR_BIOS_BUFFER, true, false, false},
      {17, KIV_SUCCESS, true, true, false},          {24, KIV_SUCCESS, true, true, false},
      {25, KIV_SUCCESS, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    ResetFlashInterfaceState();
    std::vector<u8> buffer(c.Size, 0);
    gpIntrBuf = buffer.data();
    SmiBufferSize = c.Size;

    mSmis.clear();
    EXPECT_EQ(EnableFlash(), c.EnableStatus);
    EXPECT_EQ(mSmis.size(), c.EnableStatus == KIV_SUCCESS ? 1u : 0u);

    mSmis.clear();
    EXPECT_FALSE(QueryFaultTolerantSupport());
    EXPECT_EQ(GetFaultTolerantProgress(), -1);
    EXPECT_EQ(mSmis.size(), c.FaultTolerantRaised ? 1u : 0u);

    const struct {
      u8 Value;
      u32 Kept;  // bytes put back
    } heads[] = {{0x21, c.BlockHeadKept ? kBlockRequestHeadSize : 0}, {0x25, c.RomInfoHeadKept ? kRomInfoHeadSize : 0}};
    for (const auto& head : heads) {
      SCOPED_TRACE(static_cast<int>(head.Value));
      for (u32 i = 0; i < c.Size; i++) {
        buffer[i] = static_cast<u8>(i);
      }
      SaveSmiRequestHeader(head.Value);
      memset(buffer.data(), 0xEE, c.Size);
      RestoreSmiRequestHeader(head.Value);
      for (u32 i = 0; i < c.Size; i++) {
        const bool kept = i < head.Kept && !(head.Value == 0x25 && i == kRomInfoImplementedOffset);
        EXPECT_EQ(buffer[i], kept ? i : 0xEE) << "byte " << i;
      }
    }
  }
  ResetFlashInterfaceState();
  ResetSmiBufferState();
}

}  // namespace
