// The firmware information item against the simulated firmware: the block
// table built from the ROM information of each answer form, and the answers
// that cannot describe a flash.
#include <string.h>

#include "FlashMachine.h"
#include "KivStatus.h"

// Rows compare field by field (found from the tests by argument lookup).
bool operator==(const BlockInfo& a, const BlockInfo& b) {
  return a.StAddr == b.StAddr && a.BlockSize == b.BlockSize && a.Type == b.Type;
}

namespace {

Bytes Raw(const void* data, size_t size) {
  const u8* bytes = static_cast<const u8*>(data);
  return Bytes(bytes, bytes + size);
}

void Append(Bytes& bytes, const void* data, size_t size) {
  const Bytes more = Raw(data, size);
  bytes.insert(bytes.end(), more.begin(), more.end());
}

// A first answer of the plain form: head, rows at 16.
Bytes PlainAnswer(u8 version, const std::vector<BlockInfo>& rows, u8 implemented = 0) {
  const ROMInfo head = {0x11000, implemented, version, static_cast<u16>(rows.size()), 0x1234, 0xFF00};
  Bytes answer = Raw(&head, sizeof head);
  for (const BlockInfo& row : rows) {
    Append(answer, &row, sizeof row);
  }
  return answer;
}

// The second answer of a version-14 firmware.
Bytes ExtendedAnswer(u32 romSize, u32 base, const std::vector<BlockInfo>& rows, u8 implemented = 0) {
  RomInfoEX head = {{0x11000, implemented, 14, static_cast<u16>(rows.size()), 0, 0}, romSize, base, {0, 0}};
  Bytes answer = Raw(&head, sizeof head);
  for (const BlockInfo& row : rows) {
    Append(answer, &row, sizeof row);
  }
  return answer;
}

Bytes FirstExtendedAnswer(u16 rows) {
  const ROMInfo head = {0x11000, 1, 14, rows, 0, 0};
  return Raw(&head, sizeof head);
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
  // Opens the machine with raw answers in place of the profile's.
  void StartWithAnswers(const Bytes& first, const Bytes& second = {}) {
    Prepare(Version12Profile());
    ASSERT_TRUE(WriteMachineFile(Machine, "/rom-info.bin", first));
    if (!second.empty()) {
      ASSERT_TRUE(WriteMachineFile(Machine, "/rom-info-ex.bin", second));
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
  StartWithAnswers(PlainAnswer(12, rows));
  ASSERT_EQ(InitBiosInfo(), 0);
  EXPECT_EQ(TableRows(), rows);
  EXPECT_EQ(gRomSize, 0x38000u);
  EXPECT_EQ(gBlockTable->Head.ECVersionOffset, 0x1234u);
  EXPECT_EQ(gBlockTable->Head.ECVersionMask, 0xFF00u);
}

TEST_F(BlockTableTest, Version10RowsMoveFromByte8) {
  // Up to version 10 the rows follow the 8-byte head, and the EC fields are
  // not part of the answer.
  const BlockInfo rows[] = {{0, 0x1000, 1}, {0x1000, 0x1000, 0}};
  const struct __attribute__((packed)) {
    u32 Length;
    u8 Implemented, Version;
    u16 TotalBlocks;
  } head = {0x11000, 0, 10, 2};
  Bytes answer = Raw(&head, sizeof head);
  Append(answer, rows, sizeof rows);
  StartWithAnswers(answer);
  ASSERT_EQ(InitBiosInfo(), 0);
  EXPECT_EQ(TableRows(), std::vector<BlockInfo>(std::begin(rows), std::end(rows)));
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
  StartWithAnswers(FirstExtendedAnswer(2),
                   ExtendedAnswer(0x1000000, 0x10000, {{0, 0x800000, 1}, {0x800000, 0x800000, 0}}));
  ASSERT_EQ(InitBiosInfo(), 0);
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

// Answers whose sizes and counts cannot describe a flash the program can
// address: refused before any table is built or any request relies on them.
TEST_F(BlockTableTest, AnswersThatDoNotFitAreRefused) {
  const struct {
    const char* Name;
    Bytes First;
    Bytes Second;
    int Status;
  } cases[] = {
      {"no answer at all", {}, {}, KIV_ERR_BLOCK_SIZE},
      {"block unit 0", PlainAnswer(12, {{0, 0, 1}, {0, 0x10000, 1}}), {}, KIV_ERR_BLOCK_SIZE},
      {"block unit larger than a request can carry", PlainAnswer(12, {{0, 0x20000, 1}}), {}, KIV_ERR_BLOCK_SIZE},
      {"more rows than the answer holds",
       [] {
         Bytes answer = PlainAnswer(12, {{0, 0x10000, 1}});
         answer[6] = 0xFF;
         answer[7] = 0xFF;
         return answer;
       }(),
       {},
       KIV_ERR_FLASH_INFO},
      {"block past 4 GiB", PlainAnswer(12, {{0, 0x10000, 1}, {0xFFFF0000, 0x20000, 1}}), {}, KIV_ERR_FLASH_INFO},
      {"sizes adding up past 4 GiB",
       PlainAnswer(12, {{0, 0x10000, 1}, {0, 0xFFFF0000, 1}, {0, 0xFFFF0000, 1}}),
       {},
       KIV_ERR_FLASH_INFO},
      {"second answer not filled", FirstExtendedAnswer(1),
       ExtendedAnswer(0x100000, 0x10000, {{0, 0x100000, 1}}, 1), KIV_ERR_FLASH_INFO},
      {"second answer missing", FirstExtendedAnswer(1), {}, KIV_ERR_FLASH_INFO},
      {"ROM size not a multiple of the base block", FirstExtendedAnswer(1),
       ExtendedAnswer(0x108000, 0x10000, {{0, 0x100000, 1}}), KIV_ERR_FLASH_INFO},
      {"coarse rows short of the ROM", FirstExtendedAnswer(1),
       ExtendedAnswer(0x200000, 0x10000, {{0, 0x100000, 1}}), KIV_ERR_FLASH_INFO},
      {"coarse row past the ROM", FirstExtendedAnswer(2),
       ExtendedAnswer(0x200000, 0x10000, {{0, 0x100000, 1}, {0x180000, 0x100000, 0}}), KIV_ERR_FLASH_INFO},
      {"more base blocks than the table can count", FirstExtendedAnswer(1),
       ExtendedAnswer(0x10000000, 0x1000, {{0, 0x10000000, 1}}), KIV_ERR_FLASH_INFO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ForgetProgramState();
    ASSERT_TRUE(RemoveMachineFile("/rom-info.bin") && RemoveMachineFile("/rom-info-ex.bin"));
    if (c.First.empty()) {
      Prepare(Version12Profile());
      ASSERT_TRUE(RemoveMachineFile("/rom-info.bin"));
      Open();
    } else {
      StartWithAnswers(c.First, c.Second);
    }
    EXPECT_EQ(InitBiosInfo(), c.Status);
    EXPECT_EQ(gBlockTable, nullptr);
    EXPECT_EQ(gRomSize, 0u);
  }
}

TEST_F(BlockTableTest, FirstAnswerStillMarkedButNotVersion14IsComplete) {
  StartWithAnswers(PlainAnswer(12, {{0, 0x10000, 1}}, 1));
  ASSERT_EQ(InitBiosInfo(), 0);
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
      {"version 14 never filled in", Version14Profile(), {}, "/rom-info-ex.bin", KIV_ERR_FLASH_INFO,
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
    gStatus = 0;
    RunExecutePass();
    EXPECT_EQ(gStatus, c.Status);
    RunExitHooks();
    std::vector<std::string> smis;
    for (const std::string& line : TraceSinceOpen("smi port=")) {
      const size_t value = line.find(" value=0x") + 9;
      smis.push_back(line.substr(value, line.find(' ', value) - value));
    }
    // The first is the memory provider's question for its buffer.
    ASSERT_FALSE(smis.empty());
    EXPECT_EQ(std::vector<std::string>(smis.begin() + 1, smis.end()), c.Smis);
    EXPECT_EQ(gpIntrBuf, nullptr);
  }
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
  EXPECT_FALSE(EraseFlashWithRetry(0, 0x10000, nullptr));
}

}  // namespace
