// The flash engine's decisions that need no flash: the retry loop, the
// settings and the SMI-delay hook, the payload of a patch and where it may be
// rewritten. The requests themselves are tested against the simulated
// machine (FlashEngineSimTest.cpp).
#include "FlashEngine.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "FakePlatform.h"
#include "InitBiosInfo.h"
#include "NewFlashPatch.h"
#include "SmiBuffer.h"

namespace KIV_TEST_FILE {

// The fake firmware's block table: four blocks of 64 KiB from 0.
constexpr u32 kBlock = 0x10000;
constexpr u32 kRows = 4;

// Stands in for the firmware's SMI handler and answers only an SMI_ROM_INFO request with a
// non-null buffer; any other request leaves the buffer untouched. It writes the header and then
// packs kRows BlockInfo rows right after it, row i starting at i * kBlock, so row 2 starts at
// 0x20000 and all four cover 0x40000 bytes.
void FourBlockFirmware(u8 value, u8* buffer) {
  if (value != SMI_ROM_INFO || buffer == nullptr) {
    return;
  }
  // kRows goes into the header and also bounds the loop below, so the header and the rows written
  // after it agree in number.
  const ROMInfo head = {0x11000, 0, 12, kRows, 0, 0};
  memcpy(buffer, &head, sizeof head);
  for (u32 i = 0; i < kRows; i++) {
    const BlockInfo row = {i * kBlock, kBlock, 1};
    // Rows sit back to back after the header: row i is at sizeof head + i * sizeof row, with no
    // padding between them.
    memcpy(buffer + sizeof head + i * sizeof row, &row, sizeof row);
  }
}

class FlashEngineTest : public ::testing::Test {
 protected:
  // Installs the fake firmware before each test, so any block table a test reads comes from
  // FourBlockFirmware.
  void SetUp() override { mPlatform.Firmware = FourBlockFirmware; }

  // The block table of the fake firmware, as the run builds it.
  void ReadBlockTable() {
    // The SMI buffer is allocated before InitBiosInfo asks for the table; the two checks after it
    // confirm the four 64 KiB rows became a 0x40000-byte ROM with a 64 KiB block unit.
    ASSERT_EQ(AllocSmiBuffer(), KIV_SUCCESS);
    ASSERT_EQ(InitBiosInfo(), KIV_SUCCESS);
    ASSERT_EQ(gRomSize, kRows * kBlock);
    ASSERT_EQ(gFlashBlockUnit, kBlock);
  }

  // Keeps only the recorded events that begin with "sleep "; rfind with position 0 is a prefix
  // test.
  std::vector<std::string> Sleeps() const {
    std::vector<std::string> sleeps;
    for (const std::string& event : mPlatform.Events) {
      if (event.rfind("sleep ", 0) == 0) {
        sleeps.push_back(event);
      }
    }
    return sleeps;
  }

  FakePlatform mPlatform;
  // Members are built in declaration order, so mPlatform already exists when the scope takes its
  // address, and the scope is destroyed before it.
  FakePlatformScope mScope{&mPlatform};
};

// ---------------------------------------------------------------------------
// RetryOperation

struct OpCall {
  u32 Address;
  u32 Length;
  u8* Data;
  // The defaulted comparison checks all three fields, so Data is compared as a pointer: the same
  // buffer, not equal bytes.
  bool operator==(const OpCall&) const = default;
};
// Shared by every case of the retry test; each case clears the calls and replaces the answers
// before running.
std::vector<OpCall> mOpCalls;
std::vector<KivStatus> mOpAnswers;  // one per call; the last repeats

// Records the call, then answers by its index, clamped to the last answer: with three answers the
// fifth call reads index 2. Every case supplies at least one answer, since an empty list would
// make the clamp index wrap.
KivStatus RecordingOp(u32 address, u32 length, u8* data) {
  mOpCalls.push_back({address, length, data});
  const size_t at = mOpCalls.size() - 1;
  return mOpAnswers[at < mOpAnswers.size() ? at : mOpAnswers.size() - 1];
}

TEST_F(FlashEngineTest, RetryOperationRepeatsUntilSuccessOrRetryCount) {
  // FirstStatus is the result of a request already made. Calls counts only the repeats, so a
  // successful first request makes 0 calls, and RetryCount 0 returns FirstStatus unchanged.
  const struct {
    const char* Name;
    u8 RetryCount;
    u8 RetryDelay;
    KivStatus FirstStatus;
    std::vector<KivStatus> Answers;
    size_t Calls;
    KivStatus Result;
  } cases[] = {
      {"first request succeeded", 5, 0, KIV_SUCCESS, {KIV_ERR_FLASH_WRITE}, 0, KIV_SUCCESS},
      {"second attempt succeeds", 5, 0, KIV_ERR_FLASH_WRITE, {KIV_SUCCESS}, 1, KIV_SUCCESS},
      {"third attempt succeeds",
       5,
       0,
       KIV_ERR_FLASH_WRITE,
       {KIV_ERR_FLASH_WRITE, KIV_ERR_FLASH_WRITE, KIV_SUCCESS},
       3,
       KIV_SUCCESS},
      {"fifth and last attempt succeeds",
       5,
       0,
       KIV_ERR_FLASH_WRITE,
       {KIV_ERR_FLASH_WRITE, KIV_ERR_FLASH_WRITE, KIV_ERR_FLASH_WRITE, KIV_ERR_FLASH_WRITE, KIV_SUCCESS},
       5,
       KIV_SUCCESS},
      {"every attempt fails: the last status",
       5,
       0,
       KIV_ERR_FLASH_WRITE,
       {KIV_ERR_FLASH_READ, KIV_ERR_FLASH_ERASE, KIV_ERR_FLASH_WRITE, KIV_ERR_FLASH_VERIFY, KIV_ERR_FLASH_INFO,
        KIV_SUCCESS},
       5,
       KIV_ERR_FLASH_INFO},
      {"a pause before every attempt",
       5,
       10,
       KIV_ERR_FLASH_VERIFY,
       {KIV_ERR_FLASH_VERIFY, KIV_ERR_FLASH_VERIFY, KIV_SUCCESS},
       3,
       KIV_SUCCESS},
      {"no retries", 0, 0, KIV_ERR_FLASH_ERASE, {KIV_SUCCESS}, 0, KIV_ERR_FLASH_ERASE},
  };
  // Used only for its address, which every recorded call must carry unchanged.
  u8 data[4] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    mPlatform.Events.clear();
    mOpCalls.clear();
    mOpAnswers = c.Answers;
    gFlashEngineSettings.RetryCount = c.RetryCount;
    SetRetryDelay(c.RetryDelay);
    EXPECT_EQ(RetryOperation(RecordingOp, 0x20000, 0x800, data, c.FirstStatus), c.Result);
    // Every repeat passes the same address, length and buffer that RetryOperation was given.
    EXPECT_EQ(mOpCalls, std::vector<OpCall>(c.Calls, OpCall{0x20000, 0x800, data}));
    // One pause per repeat when a delay is set: a delay of 10 with 3 calls expects three "sleep
    // 10" events, and a delay of 0 expects none.
    const std::vector<std::string> pauses(c.RetryDelay != 0 ? c.Calls : 0, "sleep " + std::to_string(c.RetryDelay));
    EXPECT_EQ(Sleeps(), pauses);
  }
}

// ---------------------------------------------------------------------------
// Settings

TEST_F(FlashEngineTest, ResetFlashEngineRestoresWhatEachRunStartsFrom) {
  ReadBlockTable();
  // Points at a local array; after the reset the engine must no longer refer to it.
  const u8 selection[kRows] = {1, 1, 0, 0};
  gFlashEngineSettings.RetryCount = 2;
  gFlashEngineSettings.Selection = selection;
  gFlashEngineSettings.StepMask = FLASH_STEP_ERASE;
  SetRetryDelay(10);
  SetSmiDelayBlockCount(3);
  EnableSmiDelay();
  SetProgressContext(PROGRESS_MAIN_BLOCK, 0x20000);
  // Allocated with MemAlloc because the list takes the record and the reset frees it.
  FlashPatch* patch = static_cast<FlashPatch*>(MemAlloc(sizeof(FlashPatch)));
  ASSERT_EQ(AddFlashPatch(patch), KIV_SUCCESS);

  ResetFlashEngine();
  // Run-scoped values return to their starting points: 5 retries, no SMI delay blocks, no
  // selection, no progress category or total, and an empty patch list.
  EXPECT_EQ(GetRetryCount(), 5);
  EXPECT_EQ(GetSmiDelayBlockCount(), 0u);
  EXPECT_EQ(gFlashEngineSettings.Selection, nullptr);
  EXPECT_EQ(gProgressState.Category, PROGRESS_NONE);
  EXPECT_EQ(gProgressState.BlockTotal, 0u);
  EXPECT_EQ(ListCount(&gFlashPatchList), 0u);  // and the record freed (the sanitizer build checks)
  // What the items set for the whole run stays.
  EXPECT_EQ(GetRetryDelay(), 10);
  // EnableSmiDelay left the delay at 1 ms, the same value the hooked-SMI test sees as "sleep 1",
  // and the reset keeps it.
  EXPECT_EQ(gFlashEngineSettings.SmiDelayMs, 1u);
  EXPECT_EQ(gFlashEngineSettings.StepMask, FLASH_STEP_ERASE);
}

TEST_F(FlashEngineTest, SmiDelayTimeIsAnnounced) {
  SetSmiDelayTime(25);
  EXPECT_EQ(gFlashEngineSettings.SmiDelayMs, 25u);
  // Setting the time prints two lines, and both carry the same value.
  EXPECT_EQ(mPlatform.Output, " SMI Delay Time : 25\n For Platform SMI Delay Time : 25\n");
}

// The hook returns 0 in every case and sleeps only when the delay is non-zero and the due flag is
// set.
TEST_F(FlashEngineTest, SmiDelayHookSleepsOnlyWhenADelayIsSetAndDue) {
  const struct {
    u32 DelayMs;
    u8 Due;
    std::vector<std::string> Sleeps;
  } cases[] = {
      {0, 1, {}},
      {5, 0, {}},
      {5, 1, {"sleep 5"}},
      {1, 1, {"sleep 1"}},
      // Longer than a sleep can say: the longest it can.
      {0x80000000u, 1, {"sleep 2147483647"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.DelayMs);
    mPlatform.Events.clear();
    gFlashEngineSettings.SmiDelayMs = c.DelayMs;
    SetSmiDelayDue(c.Due);
    // The request kind, address and length given here do not change whether the hook sleeps.
    EXPECT_EQ(SmiDelayHook(SMI_FLASH_ERASE, 0, 0x1000, nullptr, nullptr), 0);
    EXPECT_EQ(Sleeps(), c.Sleeps);
  }
}

// One hooked SMI with the delay enabled records one pause in Events and the port value in
// SmiValues.
TEST_F(FlashEngineTest, TheDelayHookRunsBeforeEveryHookedSmi) {
  ASSERT_EQ(AllocSmiBuffer(), KIV_SUCCESS);
  EnableSmiDelay();
  (void)IssueFlashSmi(HXPR_SWSMI_PORT);
  EXPECT_EQ(mPlatform.Events, std::vector<std::string>{"sleep 1"});
  EXPECT_EQ(mPlatform.SmiValues, std::vector<u8>{HXPR_SWSMI_PORT});
}

// ---------------------------------------------------------------------------
// Flash patches

TEST_F(FlashEngineTest, PayloadIsRefusedBeforeAnyArithmetic) {
  // Set directly: the payload check needs only the ROM size, not a block table.
  gRomSize = 0x40000;
  const struct {
    const char* Name;
    u32 Offset;
    u32 Size;
    u8 Ffs;
    u8 Section;
    bool Valid;
    u32 PayloadOffset;
    u32 PayloadLength;
  } cases[] = {
      {"plain area", 0x1000, 0x800, 0, 0, true, 0x1000, 0x800},
      {"FFS header kept", 0x1000, 0x800, 1, 0, true, 0x1018, 0x7E8},
      {"FFS and section header kept", 0x1000, 0x800, 1, 1, true, 0x101C, 0x7E4},
      {"the last byte of the ROM", 0x3FFFF, 1, 0, 0, true, 0x3FFFF, 1},
      {"empty area", 0x1000, 0, 0, 0, false, 0, 0},
      {"FFS header alone", 0x1000, 24, 1, 0, false, 0, 0},
      {"FFS and section header alone", 0x1000, 28, 1, 1, false, 0, 0},
      {"smaller than the FFS header", 0x1000, 10, 1, 0, false, 0, 0},
      {"smaller than both headers", 0x1000, 26, 1, 1, false, 0, 0},
      {"past the end of the ROM", 0x3F000, 0x1001, 0, 0, false, 0, 0},
      {"past 4 GiB", 0xFFFFF000, 0x2000, 0, 0, false, 0, 0},
  };
  // A 24-byte FFS header and a 4-byte section header are taken off the front. For 0x800 bytes at
  // 0x1000 with both, the payload is at 0x101C and 0x7E4 long. An area with nothing left after its
  // headers is refused, as is one whose end passes gRomSize, for example 0x3F000 + 0x1001 =
  // 0x40001. So is one whose end would wrap in 32 bits: 0xFFFFF000 + 0x2000 wraps to 0x1000.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FlashPatch patch = {};
    patch.Offset = c.Offset;
    patch.Size = c.Size;
    patch.HasFfsHeader = c.Ffs;
    patch.HasSectionHeader = c.Section;
    u32 offset = 0;
    u32 length = 0;
    EXPECT_EQ(GetFlashPatchPayload(&patch, &offset, &length), c.Valid);
    EXPECT_EQ(offset, c.PayloadOffset);
    EXPECT_EQ(length, c.PayloadLength);
  }
}

// Writes a section header's 24-bit size at the first byte after an FFS header.
void PutSectionSize(std::vector<u8>& image, u32 fileOffset, u32 size) {
  // Stored little-endian: kBlock + 4 = 0x10004 becomes bytes 04, 00, 01.
  image[fileOffset + 24] = static_cast<u8>(size);
  image[fileOffset + 25] = static_cast<u8>(size >> 8);
  image[fileOffset + 26] = static_cast<u8>(size >> 16);
  image[fileOffset + 27] = 0x19;  // the section type; not read
}

TEST_F(FlashEngineTest, PlacementFindsTheBlockAndDecidesHowThePatchIsRewritten) {
  ReadBlockTable();
  // Each flag records a decision placement made. StartsAtBlock and SizeIsBlockMultiple describe
  // the payload, not the whole area. OverBlankData is set only when a payload starting inside a
  // block lies over bytes that are all 0xFF.
  struct Expected {
    u8 Valid;
    u32 BlockStart;
    u8 SectionHeader;
    u8 StartsAtBlock;
    u8 SizeIsBlockMultiple;
    u8 OverBlankData;
  };
  // For example, a file at kBlock - 24 of size kBlock + 24 holds kBlock bytes after its FFS
  // header. A section size of kBlock fills it, so the section header stays. The payload then
  // starts at kBlock + 4 and is kBlock - 4 long: it is neither aligned nor a multiple, and it lies
  // over 0x5A data, so it is refused.
  const struct {
    const char* Name;
    u32 Offset;
    u32 Size;
    u8 Ffs;
    u8 CheckPlacement;
    void (*Prepare)(std::vector<u8>& image);
    Expected Result;
  } cases[] = {
      {"block-aligned, one block", kBlock, kBlock, 0, 1, nullptr, {1, kBlock, 0, 1, 1, 0}},
      {"block-aligned, two blocks", kBlock, 2 * kBlock, 0, 1, nullptr, {1, kBlock, 0, 1, 1, 0}},
      // The blank test is made only for payloads that start inside a block.
      {"block start, not a block multiple, over blank bytes",
       kBlock,
       0x8000,
       0,
       1,
       [](std::vector<u8>& image) { memset(image.data() + kBlock, 0xFF, 0x8000); },
       {0, kBlock, 0, 1, 0, 0}},
      {"inside a block over 0xFF",
       0x12000,
       0x1000,
       0,
       1,
       [](std::vector<u8>& image) { memset(image.data() + 0x12000, 0xFF, 0x1000); },
       {1, kBlock, 0, 0, 0, 1}},
      // A write cannot set bits: zero bytes are not blank for a write without an erase.
      {"inside a block over 0x00",
       0x12000,
       0x1000,
       0,
       1,
       [](std::vector<u8>& image) { memset(image.data() + 0x12000, 0x00, 0x1000); },
       {0, kBlock, 0, 0, 0, 0}},
      {"inside a block over one 0x00 among 0xFF",
       0x12000,
       0x1000,
       0,
       1,
       [](std::vector<u8>& image) {
         // A single 0x00 at the very last byte, 0x12FFF, is enough to fail the blank test, so the
         // test checks the range right to its end.
         memset(image.data() + 0x12000, 0xFF, 0x1000);
         image[0x12FFF] = 0x00;
       },
       {0, kBlock, 0, 0, 0, 0}},
      {"inside a block over data", 0x12000, 0x1000, 0, 1, nullptr, {0, kBlock, 0, 0, 0, 0}},
      // One section fills the file: the payload starts 28 bytes in, here at
      // the block boundary.
      {"FFS file of one section",
       kBlock - 28,
       kBlock + 28,
       1,
       1,
       [](std::vector<u8>& image) { PutSectionSize(image, kBlock - 28, kBlock + 4); },
       {1, kBlock, 1, 1, 1, 0}},
      // Two sections: only the FFS header stays, the payload starts 24 in.
      {"FFS file of two sections",
       kBlock - 24,
       kBlock + 24,
       1,
       1,
       [](std::vector<u8>& image) { PutSectionSize(image, kBlock - 24, 0x100); },
       {1, kBlock, 0, 1, 1, 0}},
      {"FFS file whose one section leaves it misaligned",
       kBlock - 24,
       kBlock + 24,
       1,
       1,
       [](std::vector<u8>& image) { PutSectionSize(image, kBlock - 24, kBlock); },
       {0, kBlock, 1, 0, 0, 0}},
      {"FFS header without payload", kBlock, 24, 1, 1, nullptr, {0, 0, 0, 0, 0, 0}},
      {"FFS file smaller than its header", kBlock, 10, 1, 1, nullptr, {0, 0, 0, 0, 0, 0}},
      {"FFS file at the very end of the ROM", kRows * kBlock - 20, 20, 1, 1, nullptr, {0, 0, 0, 0, 0, 0}},
      {"area past the ROM", 3 * kBlock, 2 * kBlock, 0, 1, nullptr, {0, 0, 0, 0, 0, 0}},
      {"placement not asked for", kBlock, kBlock, 0, 0, nullptr, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Filled with 0x5A, which counts neither as blank 0xFF nor as 0x00, unless Prepare changes it.
    std::vector<u8> image(gRomSize, 0x5A);
    if (c.Prepare != nullptr) {
      c.Prepare(image);
    }
    // Emptying the list first makes GetFlashPatch(0) this case's patch.
    FreeFlashPatches();
    ASSERT_EQ(AddFlashPatch(NewPatch(c.Offset, c.Size, c.Ffs, c.CheckPlacement)), KIV_SUCCESS);
    EXPECT_EQ(ValidateFlashPatches(image.data()), c.Result.Valid);
    const FlashPatch* patch = GetFlashPatch(0);
    ASSERT_NE(patch, nullptr);
    EXPECT_EQ(patch->BlockStart, c.Result.BlockStart);
    // 0x12000 falls in row 1 (0x10000 to 0x1FFFF), so every placed case here reports BlockStart
    // kBlock and a block size of kBlock, while unplaced cases report 0 for both.
    EXPECT_EQ(patch->BlockSize, c.Result.BlockStart != 0 ? kBlock : 0);
    EXPECT_EQ(patch->HasSectionHeader, c.Result.SectionHeader);
    EXPECT_EQ(patch->StartsAtBlock, c.Result.StartsAtBlock);
    EXPECT_EQ(patch->SizeIsBlockMultiple, c.Result.SizeIsBlockMultiple);
    EXPECT_EQ(patch->OverBlankData, c.Result.OverBlankData);
  }
  FreeFlashPatches();
}

TEST_F(FlashEngineTest, OneUnplaceablePatchInvalidatesTheList) {
  ReadBlockTable();
  std::vector<u8> image(gRomSize, 0x5A);
  // An empty list counts as valid.
  EXPECT_EQ(ValidateFlashPatches(image.data()), 1);  // nothing to place
  ASSERT_EQ(AddFlashPatch(NewPatch(kBlock, kBlock, 0)), KIV_SUCCESS);
  EXPECT_EQ(ValidateFlashPatches(image.data()), 1);
  // Over 0x5A data inside block 1: this entry alone makes the whole list invalid, even with the
  // two good entries around it.
  ASSERT_EQ(AddFlashPatch(NewPatch(0x12000, 0x100, 0)), KIV_SUCCESS);  // over data inside a block
  ASSERT_EQ(AddFlashPatch(NewPatch(2 * kBlock, kBlock, 0)), KIV_SUCCESS);
  EXPECT_EQ(ValidateFlashPatches(image.data()), 0);
  // The entries stay in the order they were added, and an index past the three of them gives
  // nullptr.
  EXPECT_EQ(GetFlashPatch(1)->Offset, 0x12000u);
  EXPECT_EQ(GetFlashPatch(3), nullptr);
  // Placing again after the bytes became blank makes it valid: the flags
  // are found afresh each time.
  memset(image.data() + 0x12000, 0xFF, 0x100);
  EXPECT_EQ(ValidateFlashPatches(image.data()), 1);
}

TEST_F(FlashEngineTest, PatchSizesAddUpOnlyWhatIsRewritten) {
  gRomSize = 0x40000;
  ASSERT_EQ(AddFlashPatch(NewPatch(0x10000, 0x1000, 0)), KIV_SUCCESS);
  ASSERT_EQ(AddFlashPatch(NewPatch(0x20000, 0x1018, 1)), KIV_SUCCESS);
  ASSERT_EQ(AddFlashPatch(NewPatch(0x30000, 24, 1)), KIV_SUCCESS);      // nothing to rewrite
  ASSERT_EQ(AddFlashPatch(NewPatch(0x3F000, 0x2000, 0)), KIV_SUCCESS);  // leaves the ROM
  SumFlashPatchSizes();
  // Only the first two payloads count: 0x1000 plain, plus 0x1018 - 0x18 = 0x1000 after the FFS
  // header, for 0x2000. The 24-byte file has nothing left after its header, and 0x3F000 + 0x2000
  // passes the 0x40000 ROM.
  EXPECT_EQ(gProgressState.RangeTotal, 0x2000u);
}

}  // namespace
