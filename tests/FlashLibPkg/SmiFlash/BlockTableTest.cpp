// The firmware information item against the simulated firmware: the block
// table built from the ROM information of each answer form, and the answers
// that cannot describe a flash.
#include <string.h>

#include <algorithm>

#include "FlashMachine.h"
#include "KivStatus.h"

// Rows compare field by field (found from the tests by argument lookup).
bool operator==(const BlockInfo& a, const BlockInfo& b) {
  return a.StAddr == b.StAddr && a.BlockSize == b.BlockSize && a.Type == b.Type;
}

namespace KIV_TEST_FILE {

// The two answers of the firmware, laid out as mkmachine lays out profiles.
struct Answers {
  Bytes First;
  Bytes Second;
};

Answers PlainAnswers(u8 version, const std::vector<BlockInfo>& rows) {
  RomInfoProfile profile;
  profile.Version = version;
  profile.Rows = rows;
  profile.ECVersionOffset = 0x1234;
  profile.ECVersionMask = 0xFF00;
  return {BuildRomInfoAnswer(profile), {}};
}

Answers ExtendedAnswers(u32 romSize, u32 base, const std::vector<BlockInfo>& rows) {
  RomInfoProfile profile;
  profile.Version = kRomInfoExtendedVersion;
  profile.Rows = rows;
  profile.RomSize = romSize;
  profile.BaseBlockSize = base;
  return {BuildRomInfoAnswer(profile), BuildRomInfoExAnswer(profile)};
}

// The answers with bytes of one of them overwritten at an offset.
Answers Patched(Answers answers, bool second, size_t offset, const Bytes& bytes) {
  std::copy(bytes.begin(), bytes.end(), (second ? answers.Second : answers.First).begin() + offset);
  return answers;
}

Bytes TableBytes() {
  const u8* table = reinterpret_cast<const u8*>(gBlockTable);
  return Bytes(table, table + sizeof(BlockTable) + BlockTableRowCount() * sizeof(BlockInfo));
}

std::vector<BlockInfo> TableRows() {
  return std::vector<BlockInfo>(BlockTableRows(), BlockTableRows() + BlockTableRowCount());
}

class BlockTableTest : public FlashMachineTest {
 protected:
  // Opens the machine with these answers in place of the profile's; an
  // empty answer is no answer file.
  void StartWithAnswers(const Answers& answers) {
    Prepare(Version12Profile());
    ASSERT_TRUE(RemoveMachineFile("/rom-info.bin") && RemoveMachineFile("/rom-info-ex.bin"));
    if (!answers.First.empty()) {
      ASSERT_TRUE(WriteMachineFile(Machine, "/rom-info.bin", answers.First));
    }
    if (!answers.Second.empty()) {
      ASSERT_TRUE(WriteMachineFile(Machine, "/rom-info-ex.bin", answers.Second));
    }
    Open();
  }
};

TEST_F(BlockTableTest, Version12ProfileIsCopiedRowForRow) {
  StartAndReadTable(Version12Profile());
  ASSERT_EQ(BlockTableRowCount(), 256u);
  EXPECT_EQ(gBlockTable->Head.Version, 12);
  EXPECT_EQ(gFlashBlockUnit, 0x10000u);
  EXPECT_EQ(gRomSize, 0x1000000u);
  EXPECT_EQ(gBptCompareLength, kNoBptRecord);
  EXPECT_EQ(GetFpsRecord(), nullptr);
  // The whole table is the answer's first bytes as the firmware gave them.
  const Bytes answer = BuildRomInfoAnswer(Version12Profile());
  const Bytes table = TableBytes();
  ASSERT_LE(table.size(), answer.size());
  EXPECT_TRUE(std::equal(table.begin(), table.end(), answer.begin()));
  const std::vector<BlockInfo> rows = TableRows();
  for (u32 i = 0; i < rows.size(); i++) {
    EXPECT_EQ(rows[i].StAddr, i * 0x10000u);
    EXPECT_EQ(rows[i].BlockSize, 0x10000u);
  }
  EXPECT_EQ(rows[0].Type, 2);
  EXPECT_EQ(rows[8].Type, 0x80);
  EXPECT_EQ(rows[12].Type, 1);
  EXPECT_EQ(rows[255].Type, 0);
}

TEST_F(BlockTableTest, ThreeRowsOfVersion12) {
  const std::vector<BlockInfo> rows = {{0, 0x10000, 2}, {0x10000, 0x20000, 1}, {0x30000, 0x8000, 0}};
  StartWithAnswers(PlainAnswers(12, rows));
  ASSERT_EQ(InitBiosInfo(), KIV_SUCCESS);
  EXPECT_EQ(TableRows(), rows);
  EXPECT_EQ(gRomSize, 0x38000u);
  EXPECT_EQ(gBlockTable->Head.ECVersionOffset, 0x1234u);
  EXPECT_EQ(gBlockTable->Head.ECVersionMask, 0xFF00u);
}

TEST_F(BlockTableTest, Version10RowsMoveFromByte8) {
  // Up to version 10 the rows follow the 8-byte head, and the EC fields are
  // not part of the answer.
  const std::vector<BlockInfo> rows = {{0, 0x1000, 1}, {0x1000, 0x1000, 0}};
  StartWithAnswers(PlainAnswers(10, rows));
  ASSERT_EQ(InitBiosInfo(), KIV_SUCCESS);
  EXPECT_EQ(TableRows(), rows);
  EXPECT_EQ(gBlockTable->Head.ECVersionOffset, 0u);
  EXPECT_EQ(gRomSize, 0x2000u);
}

TEST_F(BlockTableTest, Version14ProfileExpandsIntoBaseBlocks) {
  StartAndReadTable(Version14Profile());
  EXPECT_TRUE(IsRomInfoExtended());
  ASSERT_EQ(BlockTableRowCount(), 4096u);
  EXPECT_EQ(gFlashBlockUnit, 0x1000u);
  EXPECT_EQ(gRomSize, 0x1000000u);
  const std::vector<BlockInfo> rows = TableRows();
  for (u32 i = 0; i < rows.size(); i++) {
    const u32 address = i * 0x1000;
    const u8 type = address < 0x80000 ? 2 : address < 0xC0000 ? 0x80 : address < 0xFC0000 ? 1 : 0;
    ASSERT_EQ(rows[i], (BlockInfo{address, 0x1000, type})) << i;
  }
}

TEST_F(BlockTableTest, TwoCoarseRowsOf8MiBGive256RowsOf64KiB) {
  StartWithAnswers(ExtendedAnswers(0x1000000, 0x10000, {{0, 0x800000, 1}, {0x800000, 0x800000, 0}}));
  ASSERT_EQ(InitBiosInfo(), KIV_SUCCESS);
  ASSERT_EQ(BlockTableRowCount(), 256u);
  EXPECT_EQ(gFlashBlockUnit, 0x10000u);
  EXPECT_EQ(TableRows()[127], (BlockInfo{0x7F0000, 0x10000, 1}));
  EXPECT_EQ(TableRows()[128], (BlockInfo{0x800000, 0x10000, 0}));
}

TEST_F(BlockTableTest, BptRecordGivesTheCompareLength) {
  RomInfoProfile profile = Version12Profile();
  profile.BptLength = 7;
  profile.Bts = true;
  StartAndReadTable(profile);
  EXPECT_EQ(gBptCompareLength, 7);

  // Found wherever it starts, up to the last place that still has its byte.
  Bytes buffer(64, 0);
  memcpy(buffer.data() + 59, "$BPT", 4);
  buffer[63] = 9;
  EXPECT_EQ(FindBptRecord(buffer.data(), 64), 9);
  EXPECT_EQ(FindBptRecord(buffer.data(), 63), kNoBptRecord);
}

TEST_F(BlockTableTest, FpsRecordKeepsTheBytesBehindItsHead) {
  RomInfoProfile profile = Version12Profile();
  profile.BptLength = 7;
  profile.Fps = true;
  StartAndReadTable(profile);
  const Bytes record = BuildFpsRecord();
  ASSERT_NE(GetFpsRecord(), nullptr);
  EXPECT_EQ(Bytes(GetFpsRecord(), GetFpsRecord() + kFpsRecordSize),
            Bytes(record.begin() + kFpsRecordOffset, record.end()));
  ResetBiosInfoState();
  EXPECT_EQ(GetFpsRecord(), nullptr);

  // Found wherever it starts, as long as its 48 bytes lie in the buffer.
  Bytes buffer(100, 0x11);
  memcpy(buffer.data() + 44, "$FPS", 4);
  u8 kept[kFpsRecordSize] = {};
  EXPECT_TRUE(FindFpsRecord(buffer.data(), 100, kept));
  EXPECT_EQ(Bytes(kept, kept + kFpsRecordSize), Bytes(kFpsRecordSize, 0x11));
  u8 untouched[kFpsRecordSize] = {};
  EXPECT_FALSE(FindFpsRecord(buffer.data(), 99, untouched));
  EXPECT_EQ(Bytes(untouched, untouched + kFpsRecordSize), Bytes(kFpsRecordSize, 0));
}

// Answers whose sizes and counts cannot describe a flash the program can
// address: refused before any table is built or any request relies on them.
TEST_F(BlockTableTest, AnswersThatDoNotFitAreRefused) {
  const struct {
    const char* Name;
    Answers Given;
    int Status;
  } cases[] = {
      {"no answer at all", {}, KIV_ERR_BLOCK_SIZE},
      {"block unit 0", PlainAnswers(12, {{0, 0, 1}, {0, 0x10000, 1}}), KIV_ERR_BLOCK_SIZE},
      {"block unit larger than a request can carry", PlainAnswers(12, {{0, 0x20000, 1}}), KIV_ERR_BLOCK_SIZE},
      {"more rows than the answer holds",
       Patched(PlainAnswers(12, {{0, 0x10000, 1}}), false, offsetof(ROMInfo, TotalBlocks), {0xFF, 0xFF}),
       KIV_ERR_FLASH_INFO},
      {"block past 4 GiB", PlainAnswers(12, {{0, 0x10000, 1}, {0xFFFF0000, 0x20000, 1}}), KIV_ERR_FLASH_INFO},
      {"sizes adding up past 4 GiB", PlainAnswers(12, {{0, 0x10000, 1}, {0, 0xFFFF0000, 1}, {0, 0xFFFF0000, 1}}),
       KIV_ERR_FLASH_INFO},
      {"second answer not filled",
       Patched(ExtendedAnswers(0x100000, 0x10000, {{0, 0x100000, 1}}), true, offsetof(ROMInfo, Implemented), {1}),
       KIV_ERR_FLASH_INFO},
      {"second answer missing", {ExtendedAnswers(0x100000, 0x10000, {{0, 0x100000, 1}}).First, {}}, KIV_ERR_FLASH_INFO},
      {"ROM size not a multiple of the base block", ExtendedAnswers(0x108000, 0x10000, {{0, 0x100000, 1}}),
       KIV_ERR_FLASH_INFO},
      {"coarse rows short of the ROM", ExtendedAnswers(0x200000, 0x10000, {{0, 0x100000, 1}}), KIV_ERR_FLASH_INFO},
      {"coarse row past the ROM", ExtendedAnswers(0x200000, 0x10000, {{0, 0x100000, 1}, {0x180000, 0x100000, 0}}),
       KIV_ERR_FLASH_INFO},
      {"more base blocks than the table can count", ExtendedAnswers(0x10000000, 0x1000, {{0, 0x10000000, 1}}),
       KIV_ERR_FLASH_INFO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ForgetProgramState();
    StartWithAnswers(c.Given);
    EXPECT_EQ(InitBiosInfo(), c.Status);
    EXPECT_EQ(gBlockTable, nullptr);
    EXPECT_EQ(gRomSize, 0u);
  }
}

TEST_F(BlockTableTest, FirstAnswerStillMarkedButNotVersion14IsComplete) {
  StartWithAnswers(Patched(PlainAnswers(12, {{0, 0x10000, 1}}), false, offsetof(ROMInfo, Implemented), {1}));
  ASSERT_EQ(InitBiosInfo(), KIV_SUCCESS);
  EXPECT_FALSE(IsRomInfoExtended());
  EXPECT_EQ(SmiCount(0x25), 1u);
  EXPECT_EQ(BlockTableRowCount(), 1u);
}

TEST_F(BlockTableTest, EnableRefusalsEndTheItemWithTheirStatus) {
  const struct {
    const char* Refusal;
    int Status;
  } cases[] = {{"1", KIV_ERR_WRITE_PROTECTED}, {"2", KIV_ERR_POWER_CORD}, {"3", KIV_ERR_PLATFORM_CONDITION}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Refusal);
    ForgetProgramState();
    Start(Version12Profile(), {{"enable-refuse", c.Refusal}});
    EXPECT_EQ(InitBiosInfo(), c.Status);
    EXPECT_FALSE(IsFlashEnabled());
    EXPECT_EQ(SmiCount(0x25), 0u);
  }
}

// However the item ends, the exit hooks hand back flash access exactly once
// when it was granted, and never when it was not.
TEST_F(BlockTableTest, ItemRunHandsFlashAccessBackOnceAtExit) {
  const struct {
    const char* Name;
    RomInfoProfile Profile;
    FirmwareSettings Settings;
    const char* RemovedFile;
    int Status;
    std::vector<std::string> Smis;
  } cases[] = {
      {"version 12", Version12Profile(), {}, nullptr, 0, {"20", "25", "24"}},
      {"version 14", Version14Profile(), {}, nullptr, 0, {"20", "25", "25", "24"}},
      {"write-protected", Version12Profile(), {{"enable-refuse", "1"}}, nullptr, KIV_ERR_WRITE_PROTECTED, {"20"}},
      {"version 14 never filled in",
       Version14Profile(),
       {},
       "/rom-info-ex.bin",
       KIV_ERR_FLASH_INFO,
       {"20", "25", "25", "24"}},
      {"no ROM information", Version12Profile(), {}, "/rom-info.bin", KIV_ERR_BLOCK_SIZE, {"20", "25", "24"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ForgetProgramState();
    ListClear(&gQueueItemList);
    Prepare(c.Profile, c.Settings);
    if (c.RemovedFile != nullptr) {
      ASSERT_TRUE(RemoveMachineFile(c.RemovedFile));
    }
    Open();
    gStatus = KIV_SUCCESS;
    RunExecutePass();
    EXPECT_EQ(gStatus, c.Status);
    RunExitHooks();
    std::vector<std::string> smis;
    for (const std::string& line : TraceSinceOpen("smi port=")) {
      const size_t value = line.find(" value=0x") + 9;
      smis.push_back(line.substr(value, line.find(' ', value) - value));
    }
    // The first three are the memory providers' questions for their
    // buffers: the secure buffer's lock and forced lock, then 0x7F.
    ASSERT_GE(smis.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(smis.begin() + 3, smis.end()), c.Smis);
    EXPECT_EQ(gpIntrBuf, nullptr);
  }
}

// Answers that end inside their head or a row, in a buffer exactly as long
// as the answer: refused without a byte read past it; an answer that just
// holds what its head counts (with the spare bytes the table copies) is
// taken.
TEST_F(BlockTableTest, AnswersCutShortAreRefusedWithoutReadingPastThem) {
  const Bytes plain = PlainAnswers(12, {{0, 0x10000, 1}}).First;
  const Bytes legacy = PlainAnswers(10, {{0, 0x10000, 1}}).First;
  // The answer's first bytes, padded with zeros where it is shorter.
  auto cut = [](Bytes answer, size_t size) {
    answer.resize(size, 0);
    return answer;
  };
  // Head, one row and the 9 spare bytes the table carries.
  const size_t plainSize = sizeof(ROMInfo) + 2 * sizeof(BlockInfo);
  const size_t legacySize = kRomInfoLegacyRowsOffset + sizeof(BlockInfo);
  const struct {
    const char* Name;
    Bytes Answer;
    int Status;
  } cases[] = {
      {"empty", {}, KIV_ERR_FLASH_INFO},
      {"head one byte short", cut(plain, sizeof(ROMInfo) - 1), KIV_ERR_FLASH_INFO},
      {"spare bytes one short", cut(plain, plainSize - 1), KIV_ERR_FLASH_INFO},
      {"just fits", cut(plain, plainSize), KIV_SUCCESS},
      {"legacy row one byte short", cut(legacy, legacySize - 1), KIV_ERR_FLASH_INFO},
      {"legacy just fits", cut(legacy, legacySize), KIV_SUCCESS},
  };
  Start(Version12Profile());
  u8* const buffer = gpIntrBuf;
  const u32 bufferSize = SmiBufferSize;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // A copy of its own, so that the vector's end is the answer's end.
    Bytes answer(c.Answer);
    gpIntrBuf = answer.data();
    SmiBufferSize = static_cast<u32>(answer.size());
    EXPECT_EQ(BuildBlockTable(answer.data()), c.Status);
    EXPECT_EQ(BlockTableRowCount(), c.Status == KIV_SUCCESS ? 1u : 0u);
    ResetBiosInfoState();
  }
  gpIntrBuf = buffer;
  SmiBufferSize = bufferSize;
}

// The table and the buffer are given back at exit; no request can follow.
TEST_F(BlockTableTest, FreeBiosInfoLeavesNothingToUse) {
  StartAndReadTable(Version12Profile());
  ASSERT_EQ(GetExitHook(EXIT_SLOT_BIOS_INFO), FreeBiosInfo);
  FreeBiosInfo();
  EXPECT_EQ(gBlockTable, nullptr);
  EXPECT_EQ(gpIntrBuf, nullptr);
  EXPECT_EQ(SmiBufferPhysical, 0u);
  EXPECT_EQ(BlockTableRowCount(), 0u);
  EXPECT_NE(EraseFlashWithRetry(0, 0x10000, nullptr), KIV_SUCCESS);
}

}  // namespace
