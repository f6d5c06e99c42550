// The flash engine against the simulated machine: the block steps under
// injected faults, the SMI delay rhythm, the chunks of a range and their
// recovery, the flash patches, whole-ROM and per-type reads, and the
// progress lines the engine produces. The machine has the version-12
// profile (256 blocks of 64 KiB, the block unit 64 KiB) unless a test takes
// a smaller one.
#include "FlashEngine.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "../FlashLibPkg/SmiFlash/FlashMachine.h"
#include "FakePlatform.h"
#include "NewFlashPatch.h"
#include "TestFiles.h"

namespace KIV_TEST_FILE {

constexpr u32 kUnit = 0x10000;

// 2 MiB in 32 blocks of 64 KiB, all main blocks: the machine of the tests
// that start many times and read their flash back.
RomInfoProfile SmallProfile() {
  RomInfoProfile profile;
  for (u32 i = 0; i < 32; i++) {
    profile.Rows.push_back({i * kUnit, kUnit, 1});
  }
  profile.RomSize = 32 * kUnit;
  return profile;
}
// SMIs the start-up raises before the engine's first: the secure buffer's
// lock and forced lock (0xD9, unanswered without a mailbox), the runtime
// buffer (0x7F), the flash enable and the ROM information. The fault knobs
// count every SMI of the run.
constexpr unsigned kStartSmis = 5;

std::string Number(unsigned value) { return std::to_string(value); }
std::string Hex(u32 value) {
  char text[16];
  snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// One event the engine caused, in order: a pause, or a flash SMI with the
// request head the firmware is about to read.
struct Event {
  bool Sleep;
  int Milliseconds;
  u8 Value;
  u32 Address;
  u32 Length;
};
std::vector<Event> mEvents;

void RecordSleep(int milliseconds) { mEvents.push_back({true, milliseconds, 0, 0, 0}); }

void RecordSmi(u16 port, u8 value) {
  FlashBlockRequest head = {};
  if (gpIntrBuf != nullptr) {
    memcpy(&head, gpIntrBuf, sizeof head);
  }
  mEvents.push_back({false, 0, value, head.FlashAddress, head.Length});
  kLinuxOsServices.SmiWrite8(port, value);
}

class FlashEngineSimTest : public FlashMachineTest {
 protected:
  void SetUp() override {
    FlashMachineTest::SetUp();
    gFakePlatform = &mConsole;
  }

  void TearDown() override {
    FlashMachineTest::TearDown();
    gFakePlatform = nullptr;
  }

  // A fresh machine with the settings and flash contents (0x00 when none
  // are given), read as far as the block table; then every pause and SMI is
  // recorded and the console captured.
  void StartEngine(const FirmwareSettings& settings = {}, const Bytes& flash = {}) {
    TearDown();
    SetUp();
    StartAndReadTable(mProfile, settings, flash);
    ASSERT_EQ(TraceSinceOpen("smi port=").size(), kStartSmis);
    ASSERT_EQ(gRomSize, mProfile.RomSize);
    ASSERT_EQ(gFlashBlockUnit, kUnit);
    mServices = kLinuxOsServices;
    mServices.SleepMs = RecordSleep;
    mServices.SmiWrite8 = RecordSmi;
    InstallOsServices(&mServices);
    gPrint = CapturePrint;
    mEvents.clear();
    mConsole.Output.clear();
  }

  size_t EngineSmis() const {
    size_t count = 0;
    for (const Event& event : mEvents) {
      count += event.Sleep ? 0 : 1;
    }
    return count;
  }

  u32 RomSize() const { return mProfile.RomSize; }

  RomInfoProfile mProfile = Version12Profile();
  FakePlatform mConsole;
  OsServiceTable mServices{};
  std::vector<u8> mSelection = std::vector<u8>(256);
};

// The flash as the blocks 12 and 13 (the first two main blocks) should
// hold it: untouched (0x00), erased, or the image.
enum class Block : u8 { Untouched, Erased, Image };

void ExpectBlock(const Bytes& flash, const Bytes& image, u32 row, Block expected) {
  SCOPED_TRACE("block " + Number(row));
  const u8* at = flash.data() + row * kUnit;
  switch (expected) {
    case Block::Untouched:
      EXPECT_EQ(Bytes(at, at + kUnit), Bytes(kUnit, 0x00));
      break;
    case Block::Erased:
      EXPECT_EQ(Bytes(at, at + kUnit), Bytes(kUnit, 0xFF));
      break;
    case Block::Image:
      EXPECT_TRUE(memcmp(at, image.data() + row * kUnit, kUnit) == 0);
      break;
  }
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST_F(FlashEngineSimTest, BlockStepsUnderFaults) {
  const unsigned b = kStartSmis;
  const struct {
    const char* Name;
    u8 StepMask;
    std::vector<u32> Rows;  // none: no Selection installed
    FirmwareSettings Settings;
    int Status;
    size_t Smis;
    Block Block12;
    Block Block13;
  } cases[] = {
      {"erase, program, verify", 7, {12, 13}, {}, 0, 6, Block::Image, Block::Image},
      {"erase only", 1, {12, 13}, {}, 0, 2, Block::Erased, Block::Erased},
      {"erase and program", 3, {12, 13}, {}, 0, 4, Block::Image, Block::Image},
      // A write without its erase cannot set bits: each verify fails once and
      // repairs its block by erasing and writing it again.
      {"program and verify without erase", 6, {12, 13}, {}, 0, 2 + 2 * 4, Block::Image, Block::Image},
      {"one block", 7, {13}, {}, 0, 3, Block::Untouched, Block::Image},
      {"no selection installed", 7, {}, {}, 0, 0, Block::Untouched, Block::Untouched},
      // Five tries, each followed by one more erase that is not checked.
      {"second block write-protected",
       7,
       {12, 13},
       {{"protect", "0xd0000+0x10000"}},
       KIV_ERR_FLASH_ERASE,
       1 + 5 * 2,
       Block::Erased,
       Block::Untouched},
      // Every erase, then five writes of the first block, each followed by an
      // erase; the second block is never written.
      {"first block fails to program",
       7,
       {12, 13},
       {{"fail-smi", Number(b + 3) + "-" + Number(b + 12)}},
       KIV_ERR_FLASH_WRITE,
       2 + 5 * 2,
       Block::Erased,
       Block::Erased},
      // Five compares, each followed by an erase and a write (all failing).
      {"first block fails to verify",
       7,
       {12, 13},
       {{"fail-smi", Number(b + 5) + "-" + Number(b + 19)}},
       KIV_ERR_FLASH_VERIFY,
       4 + 5 * 3,
       Block::Image,
       Block::Image},
      // The request itself sends an unprocessed erase again, up to 5 times.
      {"firmware busy four times", 7, {12}, {{"unprocessed", "4"}}, 0, 5 + 2, Block::Image, Block::Untouched},
      {"firmware busy five times", 7, {12}, {{"unprocessed", "5"}}, 0, 5 + 1 + 1 + 2, Block::Image, Block::Untouched},
      // After the power is lost no SMI is answered: every request gives up
      // after its 5 attempts, and the step after its 5 tries.
      {"power lost after the first erase",
       7,
       {12, 13},
       {{"power-cut", Number(b + 1)}},
       KIV_ERR_FLASH_ERASE,
       1 + 5 * (5 + 5),
       Block::Erased,
       Block::Untouched},
  };
  mProfile = SmallProfile();
  const Bytes image = PatternBytes(RomSize());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    StartEngine(c.Settings);
    for (u32 row : c.Rows) {
      mSelection[row] = 1;
    }
    gFlashEngineSettings.Selection = c.Rows.empty() ? nullptr : mSelection.data();
    gFlashEngineSettings.StepMask = c.StepMask;
    SetProgressContext(PROGRESS_MAIN_BLOCK, static_cast<u32>(c.Rows.size()) * kUnit);
    EXPECT_EQ(RunBlockSteps(image.data()), c.Status);
    EXPECT_EQ(EngineSmis(), c.Smis);
    const Bytes flash = Flash();
    ASSERT_EQ(flash.size(), RomSize());
    ExpectBlock(flash, image, 12, c.Block12);
    ExpectBlock(flash, image, 13, c.Block13);
    // Nothing outside the two blocks.
    Bytes outside(flash.begin(), flash.begin() + 12 * kUnit);
    outside.insert(outside.end(), flash.begin() + 14 * kUnit, flash.end());
    EXPECT_EQ(outside, Bytes(RomSize() - 2 * kUnit, 0x00));
    // A failure ends the line in hand for the message that follows, after
    // the rewritten position or after the last step's "Done".
    if (c.Status == 0) {
      EXPECT_TRUE(EndsWith(mConsole.Output, "Done                \n")) << mConsole.Output;
    } else {
      EXPECT_TRUE(EndsWith(mConsole.Output, " \r\n") || EndsWith(mConsole.Output, "Done                \n\n"))
          << mConsole.Output;
    }
    std::fill(mSelection.begin(), mSelection.end(), 0);
  }
}

// Power lost right after the last write of an all-zero image: no verify
// read is answered any more, and a window the firmware never filled must not
// pass for the zeros it was meant to hold. The first block's verify fails
// its five tries (each request sent five times, each failed try followed by
// an erase and a write that go unanswered too); no other block is read.
TEST_F(FlashEngineSimTest, UnansweredVerifyOfZeroBytesFails) {
  const u32 rows = static_cast<u32>(mProfile.Rows.size());
  StartEngine({{"power-cut", Number(kStartSmis + 2 * rows)}});
  std::fill(mSelection.begin(), mSelection.end(), 1);
  gFlashEngineSettings.Selection = mSelection.data();
  SetProgressContext(PROGRESS_MAIN_BLOCK, RomSize());
  const Bytes image(RomSize(), 0x00);
  EXPECT_EQ(RunBlockSteps(image.data()), KIV_ERR_FLASH_VERIFY);
  EXPECT_EQ(EngineSmis(), 2 * rows + 5 * (5 + 5 + 5));
  const std::vector<std::string> ignored = TraceSinceOpen("smi ");
  EXPECT_EQ(std::count_if(ignored.begin(), ignored.end(),
                          [](const std::string& line) { return line.find("power cut, ignored") != std::string::npos; }),
            5 * (5 + 5 + 5));
}

// A firmware whose second block lies far past the ROM size its blocks add
// up to: the image holds no bytes for it, so no step sends a request for it.
TEST_F(FlashEngineSimTest, BlockOutsideTheImageIsRefusedUnsent) {
  mProfile.Rows = {{0, kUnit, 1}, {0xFF0000, kUnit, 1}};
  mProfile.RomSize = 2 * kUnit;
  const Bytes image = PatternBytes(RomSize());
  for (const auto& [mask, status] :
       {std::pair{FLASH_STEP_ERASE, KIV_ERR_FLASH_ERASE}, std::pair{FLASH_STEP_PROGRAM, KIV_ERR_FLASH_WRITE},
        std::pair{FLASH_STEP_VERIFY, KIV_ERR_FLASH_VERIFY}}) {
    SCOPED_TRACE(mask);
    StartEngine();
    mSelection[1] = 1;
    gFlashEngineSettings.Selection = mSelection.data();
    gFlashEngineSettings.StepMask = mask;
    EXPECT_EQ(RunBlockSteps(image.data()), status);
    EXPECT_EQ(EngineSmis(), 0u);
  }
}

// The marked rows are checked before the first erase: a row past the ROM or
// two rows that share bytes stop the run with no block erased, wherever the
// bad row lies in the table. Rows that are not marked are not checked, and
// marked rows in any order that do not overlap are written.
TEST_F(FlashEngineSimTest, MarkedRowsAreCheckedBeforeTheFirstErase) {
  const struct {
    const char* Name;
    std::vector<BlockInfo> Rows;
    std::vector<u8> Marked;
    KivStatus Status;
  } cases[] = {
      {"the last marked row past the ROM",
       {{0, kUnit, 1}, {kUnit, kUnit, 1}, {0xFF0000, kUnit, 1}},
       {1, 1, 1},
       KIV_ERR_FLASH_ERASE},
      {"the last marked row overlaps the first",
       {{0, kUnit, 1}, {kUnit, kUnit, 1}, {kUnit / 2, kUnit, 1}},
       {1, 1, 1},
       KIV_ERR_FLASH_ERASE},
      {"a row inside another",
       {{0, kUnit, 1}, {kUnit, 2 * kUnit, 1}, {kUnit + kUnit / 2, kUnit / 2, 1}},
       {1, 1, 1},
       KIV_ERR_FLASH_ERASE},
      {"the bad row not marked", {{0, kUnit, 1}, {kUnit, kUnit, 1}, {kUnit / 2, kUnit, 1}}, {1, 1, 0}, KIV_SUCCESS},
      {"rows out of order, apart", {{2 * kUnit, kUnit, 1}, {0, kUnit, 1}, {kUnit, kUnit, 1}}, {1, 1, 1}, KIV_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    mProfile.Rows = c.Rows;
    mProfile.RomSize = 0;
    for (const BlockInfo& row : c.Rows) {
      mProfile.RomSize += row.BlockSize;
    }
    StartEngine();
    const Bytes image = PatternBytes(RomSize());
    std::vector<u8> selection = c.Marked;
    gFlashEngineSettings.Selection = selection.data();
    EXPECT_EQ(RunBlockSteps(image.data()), c.Status);
    if (c.Status != KIV_SUCCESS) {
      EXPECT_EQ(EngineSmis(), 0u);
      EXPECT_EQ(Flash(), Bytes(RomSize(), 0x00));
    } else {
      EXPECT_NE(EngineSmis(), 0u);
    }
  }
}

TEST_F(FlashEngineSimTest, WithoutASelectionEveryStepStillEndsItsLine) {
  StartEngine();
  SetProgressContext(PROGRESS_NVRAM_BLOCK, 0);
  const Bytes image(RomSize());
  EXPECT_EQ(RunBlockSteps(image.data()), KIV_SUCCESS);
  EXPECT_EQ(mConsole.Output,
            " Erasing NVRAM Block ................ Done                \n"
            " Updating NVRAM Block ............... Done                \n"
            " Verifying NVRAM Block .............. Done                \n");
  EXPECT_EQ(RunBlockSteps(nullptr), KIV_ERR_OUT_OF_MEMORY);
}

// Per block of the flash: the SMIs sent to it, and how many of them were
// preceded by a pause of 5 ms.
struct Rhythm {
  unsigned Smis;
  unsigned Delayed;
  bool operator==(const Rhythm&) const = default;
};

std::map<u32, Rhythm> RhythmByBlock() {
  std::map<u32, Rhythm> rhythm;
  for (size_t i = 0; i < mEvents.size(); i++) {
    if (mEvents[i].Sleep) {
      EXPECT_EQ(mEvents[i].Milliseconds, 5);
      EXPECT_TRUE(i + 1 < mEvents.size() && !mEvents[i + 1].Sleep) << "a pause without its SMI";
      continue;
    }
    Rhythm& block = rhythm[mEvents[i].Address / kUnit];
    block.Smis++;
    block.Delayed += i > 0 && mEvents[i - 1].Sleep ? 1 : 0;
  }
  return rhythm;
}

TEST_F(FlashEngineSimTest, SmiDelayFollowsTheBlockCountAndCarriesIntoRanges) {
  // Blocks 2 to 6 in all three steps (erase, write, compare: 3 SMIs each),
  // then a range of two chunks at block 64: two writes, and two compares,
  // which raise their SMI without the hooks and so are never delayed.
  const struct {
    u32 BlockCount;
    std::map<u32, Rhythm> Expected;
  } cases[] = {
      {0, {{2, {3, 3}}, {3, {3, 3}}, {4, {3, 3}}, {5, {3, 3}}, {6, {3, 3}}, {64, {2, 1}}, {65, {2, 1}}}},
      // Rows 3 and 6; the walk ends on row 255, a multiple of 3, so the
      // range that follows is delayed.
      {3, {{2, {3, 0}}, {3, {3, 3}}, {4, {3, 0}}, {5, {3, 0}}, {6, {3, 3}}, {64, {2, 1}}, {65, {2, 1}}}},
      // Row 4 only; row 255 is not a multiple of 4, so neither is the range.
      {4, {{2, {3, 0}}, {3, {3, 0}}, {4, {3, 3}}, {5, {3, 0}}, {6, {3, 0}}, {64, {2, 0}}, {65, {2, 0}}}},
  };
  const Bytes image = PatternBytes(RomSize());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.BlockCount);
    StartEngine({}, Bytes(RomSize(), 0xFF));
    SetSmiDelayTime(5);
    SetSmiDelayBlockCount(c.BlockCount);
    for (u32 row = 2; row <= 6; row++) {
      mSelection[row] = 1;
    }
    gFlashEngineSettings.Selection = mSelection.data();
    SetProgressContext(PROGRESS_NVRAM_BLOCK, 5 * kUnit);
    ASSERT_EQ(RunBlockSteps(image.data()), KIV_SUCCESS);
    ASSERT_EQ(ProgramFlashRange(64 * kUnit, 2 * kUnit, image.data() + 64 * kUnit, nullptr), KIV_SUCCESS);
    ASSERT_EQ(VerifyFlashRange(64 * kUnit, 2 * kUnit, image.data() + 64 * kUnit, nullptr), KIV_SUCCESS);
    EXPECT_EQ(RhythmByBlock(), c.Expected);
    std::fill(mSelection.begin(), mSelection.end(), 0);
  }
}

// One flash request as the machine's trace shows it.
std::string Request(const char* kind, u32 address, u32 length, const char* outcome = "done") {
  return std::string("flash ") + kind + " " + Hex(address) + "+" + Hex(length) + ": " + outcome;
}

enum class RangeKind : u8 { Read, Erase, Program, Verify, Repair };

int RunRangeKind(RangeKind kind, u32 offset, u32 length, const Bytes& data, Bytes* readBack) {
  const u8* at = offset < data.size() ? data.data() + offset : data.data();
  switch (kind) {
    case RangeKind::Read:
      return ReadFlashRange(offset, length, readBack->data() + (offset < readBack->size() ? offset : 0), nullptr);
    case RangeKind::Erase:
      return EraseFlashRange(offset, length, nullptr);
    case RangeKind::Program:
      return ProgramFlashRange(offset, length, at, nullptr);
    case RangeKind::Verify:
      return VerifyFlashRange(offset, length, at, nullptr);
    case RangeKind::Repair:
      return VerifyRepairFlashRange(offset, length, at, nullptr);
  }
  return -1;
}

TEST_F(FlashEngineSimTest, RangesGoInChunksOfTheUnitAndRecoverPerChunk) {
  mProfile = SmallProfile();
  const unsigned b = kStartSmis;
  constexpr u32 o = 0x100000;
  // Flash contents: 0 blank 0x00, 1 erased 0xFF, 2 the data itself.
  const struct {
    const char* Name;
    RangeKind Kind;
    u32 Offset;
    u32 Length;
    int FlashContents;
    FirmwareSettings Settings;
    int Status;
    std::vector<std::string> Requests;
  } cases[] = {
      {"program 2.5 units",
       RangeKind::Program,
       o,
       0x28000,
       1,
       {},
       0,
       {Request("write", o, kUnit), Request("write", o + kUnit, kUnit), Request("write", o + 2 * kUnit, 0x8000)}},
      // The half chunk is retried over its own length: erase, then write.
      {"program 2.5 units, the half chunk fails once",
       RangeKind::Program,
       o,
       0x28000,
       1,
       {{"fail-smi", Number(b + 3)}},
       0,
       {Request("write", o, kUnit), Request("write", o + kUnit, kUnit),
        Request("write", o + 2 * kUnit, 0x8000, "failed"), Request("erase", o + 2 * kUnit, 0x8000),
        Request("write", o + 2 * kUnit, 0x8000)}},
      {"erase 2.5 units",
       RangeKind::Erase,
       o,
       0x28000,
       0,
       {},
       0,
       {Request("erase", o, kUnit), Request("erase", o + kUnit, kUnit), Request("erase", o + 2 * kUnit, 0x8000)}},
      {"read 2.5 units",
       RangeKind::Read,
       o,
       0x28000,
       2,
       {},
       0,
       {Request("read", o, kUnit), Request("read", o + kUnit, kUnit), Request("read", o + 2 * kUnit, 0x8000)}},
      {"verify 2.5 units",
       RangeKind::Verify,
       o,
       0x28000,
       2,
       {},
       0,
       {Request("read", o, kUnit), Request("read", o + kUnit, kUnit), Request("read", o + 2 * kUnit, 0x8000)}},
      {"program less than a unit",
       RangeKind::Program,
       o + 0x100,
       0x3000,
       1,
       {},
       0,
       {Request("write", o + 0x100, 0x3000)}},
      {"erase less than a unit", RangeKind::Erase, o + 0x100, 0x3000, 0, {}, 0, {Request("erase", o + 0x100, 0x3000)}},
      // A chunk that differs is erased, written and compared again.
      {"verify over a blank flash",
       RangeKind::Verify,
       o,
       0x8000,
       0,
       {},
       0,
       {Request("read", o, 0x8000), Request("erase", o, 0x8000), Request("write", o, 0x8000),
        Request("read", o, 0x8000)}},
      // The repair only writes again: no erase, so the rest of the block stays.
      {"repair over an erased flash",
       RangeKind::Repair,
       o + 0x1000,
       0x800,
       1,
       {},
       0,
       {Request("read", o + 0x1000, 0x800), Request("write", o + 0x1000, 0x800), Request("read", o + 0x1000, 0x800)}},
      {"repair that cannot set bits",
       RangeKind::Repair,
       o + 0x1000,
       0x800,
       0,
       {},
       KIV_ERR_FLASH_VERIFY,
       {Request("read", o + 0x1000, 0x800), Request("write", o + 0x1000, 0x800), Request("read", o + 0x1000, 0x800),
        Request("write", o + 0x1000, 0x800), Request("read", o + 0x1000, 0x800), Request("write", o + 0x1000, 0x800),
        Request("read", o + 0x1000, 0x800), Request("write", o + 0x1000, 0x800), Request("read", o + 0x1000, 0x800),
        Request("write", o + 0x1000, 0x800), Request("read", o + 0x1000, 0x800)}},
      // A chunk whose retries all fail ends the range: later chunks are not sent.
      {"erase whose first chunk is protected",
       RangeKind::Erase,
       o,
       0x20000,
       0,
       {{"protect", "0x100000+0x100"}},
       KIV_ERR_FLASH_ERASE,
       std::vector<std::string>(6, Request("erase", o, kUnit, "failed (protected)"))},
      {"read that fails",
       RangeKind::Read,
       o,
       0x20000,
       0,
       {{"fail-smi", Number(b + 1) + "-" + Number(b + 6)}},
       KIV_ERR_FLASH_READ,
       std::vector<std::string>(6, Request("read", o, kUnit, "failed"))},
      {"empty program range", RangeKind::Program, o, 0, 1, {}, 0, {}},
      // Ranges that leave the ROM or wrap past 4 GiB are refused unsent.
      {"program past the end of the ROM",
       RangeKind::Program,
       32 * kUnit - 0x8000,
       kUnit,
       1,
       {},
       KIV_ERR_FLASH_WRITE,
       {}},
      {"erase wrapping past 4 GiB", RangeKind::Erase, 0xFFFFF000, 0x2000, 1, {}, KIV_ERR_FLASH_ERASE, {}},
      {"read wrapping past 4 GiB", RangeKind::Read, 0xFFFFF000, 0x2000, 1, {}, KIV_ERR_FLASH_READ, {}},
      {"verify past the end of the ROM", RangeKind::Verify, 32 * kUnit, 1, 1, {}, KIV_ERR_FLASH_VERIFY, {}},
  };
  const Bytes data = PatternBytes(RomSize());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const Bytes flash = c.FlashContents == 2 ? data : Bytes(RomSize(), c.FlashContents == 1 ? 0xFF : 0x00);
    StartEngine(c.Settings, flash);
    const size_t before = TraceSinceOpen("flash ").size();
    Bytes readBack(RomSize(), 0x5A);
    gProgressState.RangeDone = 0;
    EXPECT_EQ(RunRangeKind(c.Kind, c.Offset, c.Length, data, &readBack), c.Status);
    const std::vector<std::string> requests = TraceSinceOpen("flash ");
    EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<long>(before), requests.end()), c.Requests);
    if (c.Status == 0) {
      EXPECT_EQ(gProgressState.RangeDone, c.Length);
    }
    if (c.Kind == RangeKind::Read && c.Status == 0) {
      EXPECT_TRUE(memcmp(readBack.data() + c.Offset, data.data() + c.Offset, c.Length) == 0);
    }
    if (c.Kind == RangeKind::Repair && c.Status == 0) {
      const Bytes after = Flash();
      // The payload written, the rest of its block as it was.
      EXPECT_TRUE(memcmp(after.data() + c.Offset, data.data() + c.Offset, c.Length) == 0);
      EXPECT_EQ(Bytes(after.begin() + o, after.begin() + c.Offset), Bytes(c.Offset - o, 0xFF));
      EXPECT_EQ(Bytes(after.begin() + c.Offset + c.Length, after.begin() + o + kUnit),
                Bytes(o + kUnit - c.Offset - c.Length, 0xFF));
    }
  }
}

TEST_F(FlashEngineSimTest, PatchesRewriteTheirPayloadAndKeepTheRestOfTheBlock) {
  // Patch 1: block 20, whole. Patch 2: an FFS file of one section inside
  // block 30, its payload over erased bytes, its 28 header bytes kept.
  // Patch 3: an FFS file with nothing after its header.
  constexpr u32 kAligned = 20 * kUnit;
  constexpr u32 kFile = 30 * kUnit + 0x8000 - 28;
  constexpr u32 kFileSize = 28 + 0x1000;
  constexpr u32 kPayload = kFile + 28;
  mProfile = SmallProfile();
  Bytes flash = PatternBytes(RomSize(), 7);
  memset(flash.data() + kPayload, 0xFF, 0x1000);
  Bytes image = flash;
  // The new file header differs from the one in the flash, section size included.
  for (u32 i = 0; i < 28; i++) {
    image[kFile + i] = static_cast<u8>(0xA0 + i);
  }
  image[kFile + 24] = static_cast<u8>(kFileSize - 24);
  image[kFile + 25] = static_cast<u8>((kFileSize - 24) >> 8);
  image[kFile + 26] = 0;
  const Bytes newData = PatternBytes(kUnit + 0x1000, 9);
  memcpy(image.data() + kAligned, newData.data(), kUnit);

  StartEngine({}, flash);
  ASSERT_EQ(AddFlashPatch(NewPatch(kAligned, kUnit, 0, 1)), KIV_SUCCESS);
  ASSERT_EQ(AddFlashPatch(NewPatch(kFile, kFileSize, 1, 1)), KIV_SUCCESS);
  // Placed over the old contents, then the new payload goes into the image.
  ASSERT_EQ(ValidateFlashPatches(image.data()), 1);
  EXPECT_EQ(GetFlashPatch(1)->HasSectionHeader, 1);
  EXPECT_EQ(GetFlashPatch(1)->OverBlankData, 1);
  ASSERT_EQ(AddFlashPatch(NewPatch(kFile, 24, 1, 0)), KIV_SUCCESS);
  memcpy(image.data() + kPayload, newData.data() + kUnit, 0x1000);

  SetProgressContext(PROGRESS_ROM_HOLE_BLOCK, 0);
  SumFlashPatchSizes();
  EXPECT_EQ(gProgressState.RangeTotal, kUnit + 0x1000);
  EXPECT_EQ(EraseFlashPatches(), KIV_SUCCESS);
  EXPECT_EQ(ProgramFlashPatches(image.data()), KIV_SUCCESS);
  EXPECT_EQ(VerifyFlashPatches(image.data()), KIV_SUCCESS);
  CompareFlashPatches(image.data());

  EXPECT_EQ(TraceSinceOpen("flash "), (std::vector<std::string>{
                                          "flash enable: done",
                                          Request("erase", kAligned, kUnit),
                                          Request("write", kAligned, kUnit),
                                          Request("write", kPayload, 0x1000),
                                          Request("read", kAligned, kUnit),
                                          Request("read", kPayload, 0x1000),
                                      }));
  Bytes expected = flash;
  memcpy(expected.data() + kAligned, newData.data(), kUnit);
  memcpy(expected.data() + kPayload, newData.data() + kUnit, 0x1000);
  EXPECT_TRUE(Flash() == expected);
  // The erase walk skipped the blank-data payload, so it never reached the
  // total; program and verify did.
  EXPECT_EQ(mConsole.Output, ReadGoldenFile("progress_engine_patches.txt"));
}

TEST_F(FlashEngineSimTest, WholeRomAndBlocksOfOneType) {
  const Bytes flash = PatternBytes(RomSize(), 3);
  StartEngine({}, flash);
  Bytes rom(RomSize());
  gProgressState.RangeDone = 0x1234;  // left over from an earlier walk
  ASSERT_EQ(ReadWholeRom(rom.data()), KIV_SUCCESS);
  EXPECT_TRUE(rom == flash);
  EXPECT_EQ(EngineSmis(), 256u);
  EXPECT_TRUE(EndsWith(mConsole.Output, " Reading flash ...................... Done                \n"));

  // The boot block: rows 252 to 255, read into the same positions.
  Bytes blocks(RomSize(), 0x5A);
  ASSERT_EQ(ReadBlocksOfType(blocks.data(), 0), KIV_SUCCESS);
  EXPECT_TRUE(memcmp(blocks.data() + 252 * kUnit, flash.data() + 252 * kUnit, 4 * kUnit) == 0);
  EXPECT_EQ(Bytes(blocks.begin(), blocks.begin() + 252 * kUnit), Bytes(252 * kUnit, 0x5A));
  EXPECT_EQ(ReadBlocksOfType(nullptr, 0), KIV_ERR_OUT_OF_MEMORY);

  StartEngine({{"fail-smi", Number(kStartSmis + 1)}}, flash);
  EXPECT_EQ(ReadBlocksOfType(blocks.data(), 2), KIV_ERR_FLASH_READ);
}

// The lines of every category in block mode (two blocks of a 128 KiB total)
// and in range mode (2.5 units of a total above 4096 bytes, one small range
// of a total below it, and a range with a total of 0).
TEST_F(FlashEngineSimTest, ProgressLinesOfEveryCategory) {
  const Bytes image = PatternBytes(RomSize());
  StartEngine({}, image);
  mSelection[12] = 1;
  mSelection[13] = 1;
  gFlashEngineSettings.Selection = mSelection.data();
  for (u8 category = 0; category < PROGRESS_CATEGORIES; category++) {
    SetProgressContext(category, 2 * kUnit);
    ASSERT_EQ(RunBlockSteps(image.data()), KIV_SUCCESS);
  }
  EXPECT_EQ(mConsole.Output, ReadGoldenFile("progress_engine_blocks.txt"));

  mConsole.Output.clear();
  constexpr u32 o = 0x400000;
  const auto rangeWalk = [&](u32 total, u32 length) {
    for (int step = 0; step < 3; step++) {
      gProgressState.RangeTotal = total;
      gProgressState.RangeDone = 0;
      const int status = step == 0   ? EraseRangeWithProgress(o, length)
                         : step == 1 ? ProgramRangeWithProgress(image.data(), o, length)
                                     : VerifyRangeWithProgress(image.data(), o, length, 0);
      ASSERT_EQ(status, 0);
    }
  };
  for (u8 category = 0; category < PROGRESS_CATEGORIES; category++) {
    SetProgressContext(category, 0);
    rangeWalk(0x28000, 0x28000);
  }
  SetProgressContext(PROGRESS_OA_BLOCK, 0);
  rangeWalk(0xC00, 0xC00);
  rangeWalk(0, 0x28000);
  EXPECT_EQ(mConsole.Output, ReadGoldenFile("progress_engine_ranges.txt"));
}

}  // namespace
