// The fault-tolerant items on the simulated machine: the firmware's backup
// with its progress lines, the reflash of the blocks it names, the requests
// in their order, the end item's closing request, and the cases in which no
// request is sent at all.
#include "FaultTolerantItems.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "../FlashLibPkg/SmiFlash/FlashMachine.h"
#include "ItemBehaviours.h"
#include "ModeFilter.h"
#include "OptionState.h"
#include "RomFile.h"
#include "RomLayout.h"
#include "ScriptedConsole.h"

namespace KIV_TEST_FILE {

constexpr u8 kFtBackupType = 126;
// The row of the version-12 profile that becomes the backup block.
constexpr u32 kBackupRow = 9;

QueueItem Record(u32 moduleId) {
  QueueItem item = {};
  item.ModuleId = moduleId;
  item.Parse = kFaultTolerantItems.Parse;
  item.Execute = kFaultTolerantItems.Execute;
  item.Class = ITEM_CLASS_OVT;
  return item;
}

class FaultTolerantItemsTest : public FlashMachineTest {
 protected:
  void SetUp() override {
    FlashMachineTest::SetUp();
    ResetScriptedConsole();
    InitSystemRomLayout();
    InitRomFileState();
    mStart = Record(Id_FT_ST_Flash);
    mEnd = Record(Id_FT_ED_Flash);
    ASSERT_EQ(PushQueueItem(&mQueue, &mStart), KIV_SUCCESS);
    ASSERT_EQ(PushQueueItem(&mQueue, &mEnd), KIV_SUCCESS);
  }
  void TearDown() override {
    ModeFilter = nullptr;
    ListClear(&mQueue);
    FlashMachineTest::TearDown();
  }

  // A machine with a backup block; the ROM image is new bytes throughout.
  void StartWith(const FirmwareSettings& settings, bool backupBlock = true) {
    RomInfoProfile profile = Version12Profile();
    if (backupBlock) {
      profile.Rows[kBackupRow].Type = kFtBackupType;
    }
    StartAndReadTable(profile, settings, PatternBytes(profile.RomSize, 1));
    gPrint = PrintToScriptedOutput;
    ASSERT_EQ(BuildSystemRomLayout(), KIV_SUCCESS);
    mImage = PatternBytes(profile.RomSize, 2);
    SetRomImageData(mImage.data());
    SetRomImageSize(static_cast<u32>(mImage.size()));
    ModeFilter = PassOvtMode;
    ASSERT_EQ(mEnd.Parse(&gArgList, &mEnd), KIV_SUCCESS);
  }

  std::vector<std::string> FaultTolerantTrace() const {
    std::vector<std::string> lines;
    for (const std::string& line : TraceSinceOpen("fault-tolerant ")) {
      lines.push_back(line);
    }
    return lines;
  }

  QueueItemList mQueue;
  QueueItem mStart = {};
  QueueItem mEnd = {};
  Bytes mImage;
};

TEST_F(FaultTolerantItemsTest, BackupReflashAndTheEndRequest) {
  ASSERT_NO_FATAL_FAILURE(StartWith({{"fault-tolerant", "on"}, {"fault-tolerant-reflash", "126"}}));
  const Bytes before = Flash();
  EXPECT_EQ(FTFlashStExecute(&mQueue, 0), KIV_SUCCESS);
  EXPECT_EQ(mEnd.Selected, 1);
  EXPECT_EQ(mEnd.Execute(&mQueue, 1), KIV_SUCCESS);
  EXPECT_EQ(FaultTolerantTrace(), (std::vector<std::string>{
                                      "fault-tolerant 0: answer 1",
                                      "fault-tolerant 2: answer 3",
                                      "fault-tolerant 3: answer 3",
                                      "fault-tolerant 3: answer 3",
                                      "fault-tolerant 3: answer 3",
                                      "fault-tolerant 3: answer 3",
                                      "fault-tolerant 3: answer 4",
                                      "fault-tolerant 5: answer 0",
                                      "fault-tolerant 6: answer 0",
                                      "fault-tolerant 8: answer 0",
                                  }));
  const std::string backup = " Fault Tolerant Backup............... ";
  const std::string lines = " - Fault Tolerance Flash Support Enable.\n" + backup + "(25%) \r" + backup + "(50%) \r" +
                            backup + "(75%) \r" + backup + "(100%) \r" + backup + "done                \n";
  EXPECT_EQ(gScriptedOutput.rfind(lines, 0), 0u) << gScriptedOutput;

  // Only the backup block took the image's bytes.
  const BlockInfo row = Version12Profile().Rows[kBackupRow];
  Bytes expected = before;
  std::copy(mImage.begin() + row.StAddr, mImage.begin() + row.StAddr + row.BlockSize, expected.begin() + row.StAddr);
  EXPECT_EQ(Flash(), expected);
}

// A firmware that names no block type has nothing rewritten.
TEST_F(FaultTolerantItemsTest, NoTypeNamedRewritesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartWith({{"fault-tolerant", "on"}}));
  const Bytes before = Flash();
  EXPECT_EQ(FTFlashStExecute(&mQueue, 0), KIV_SUCCESS);
  EXPECT_EQ(Flash(), before);
  EXPECT_EQ(SmiCount(SMI_FLASH_ERASE) + SmiCount(SMI_FLASH_WRITE), 0u);
  const std::vector<std::string> trace = FaultTolerantTrace();
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[trace.size() - 2], "fault-tolerant 5: answer 0");
  EXPECT_EQ(trace.back(), "fault-tolerant 6: answer 0");
  EXPECT_EQ(mEnd.Selected, 1);
}

// A backup that does not finish (still running at the poll bound, or a poll
// the firmware leaves unanswered) fails the start: nothing is rewritten,
// neither the start-done request nor the end item follow, and the progress
// line is closed for the report.
TEST_F(FaultTolerantItemsTest, UnfinishedBackupFailsTheStart) {
  const FirmwareSettings endless = {
      {"fault-tolerant", "on"}, {"fault-tolerant-reflash", "126"}, {"fault-tolerant-polls", "endless"}};
  ASSERT_NO_FATAL_FAILURE(StartWith(endless));
  // The support query is the sequence's first SMI; the start and the polls
  // follow it.
  const size_t query = NextSmi();
  const struct {
    const char* Name;
    size_t PowerCutAfter;  // 0: never
    long RunningPolls;
  } cases[] = {
      {"never finishes", 0, long{kMaxFaultTolerantPolls}},
      {"poll unanswered", query + 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ForgetProgramState();
    InitSystemRomLayout();
    mEnd.Selected = 0;
    FirmwareSettings settings = endless;
    if (c.PowerCutAfter != 0) {
      settings.push_back({"power-cut", std::to_string(c.PowerCutAfter)});
    }
    ASSERT_NO_FATAL_FAILURE(StartWith(settings));
    ResetScriptedConsole();
    const Bytes before = Flash();
    EXPECT_EQ(FTFlashStExecute(&mQueue, 0), KIV_ERR_PLATFORM_CONDITION);
    EXPECT_EQ(Flash(), before);
    EXPECT_EQ(SmiCount(SMI_FLASH_ERASE) + SmiCount(SMI_FLASH_WRITE), 0u);
    const std::vector<std::string> trace = FaultTolerantTrace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "fault-tolerant 3: answer 3"), c.RunningPolls);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "fault-tolerant 5: answer 0"), 0);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "fault-tolerant 6: answer 0"), 0);
    EXPECT_EQ(mEnd.Selected, 0);
    EXPECT_EQ(gScriptedOutput.find("done"), std::string::npos) << gScriptedOutput;
    ASSERT_FALSE(gScriptedOutput.empty());
    EXPECT_EQ(gScriptedOutput.back(), '\n');
  }
}

TEST_F(FaultTolerantItemsTest, FailedReflashIsTheStatus) {
  const BlockInfo row = Version12Profile().Rows[kBackupRow];
  char range[64];
  snprintf(range, sizeof range, "0x%x+0x%x", row.StAddr, row.BlockSize);
  ASSERT_NO_FATAL_FAILURE(StartWith({{"fault-tolerant", "on"}, {"fault-tolerant-reflash", "126"}, {"protect", range}}));
  EXPECT_NE(FTFlashStExecute(&mQueue, 0), KIV_SUCCESS);
  // Neither the start-done request nor the end item follow.
  const std::vector<std::string> trace = FaultTolerantTrace();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "fault-tolerant 6: answer 0"), 0);
  EXPECT_EQ(mEnd.Selected, 0);
}

TEST_F(FaultTolerantItemsTest, NothingIsSentWhereTheSequenceDoesNotApply) {
  struct Case {
    const char* Name;
    FirmwareSettings Settings;
    bool BackupBlock;
    ModeFilterFunction Filter;
    bool OvtNormal;
    bool Capsule;
    size_t Requests;  // 1: the support query only
  };
  const Case cases[] = {
      {"no backup block", {{"fault-tolerant", "on"}}, false, PassOvtMode, false, false, 0},
      {"normal filter", {{"fault-tolerant", "on"}}, true, PassNormalMode, false, false, 0},
      {"OVT normal mode", {{"fault-tolerant", "on"}}, true, PassOvtMode, true, false, 0},
      {"capsule", {{"fault-tolerant", "on"}}, true, PassOvtMode, false, true, 0},
      {"support not confirmed", {{"fault-tolerant", "off"}}, true, PassOvtMode, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ForgetProgramState();
    InitSystemRomLayout();
    mEnd.Selected = 0;
    ASSERT_NO_FATAL_FAILURE(StartWith(c.Settings, c.BackupBlock));
    ModeFilter = c.Filter;
    SetOvtNormalMode(c.OvtNormal ? 1 : 0);
    const u8 selected = 1;
    BindSecFlashCapsuleSelected(c.Capsule ? &selected : nullptr);
    EXPECT_EQ(FTFlashStExecute(&mQueue, 0), KIV_SUCCESS);
    EXPECT_EQ(FaultTolerantTrace().size(), c.Requests);
    EXPECT_EQ(mEnd.Selected, 0);
    SetOvtNormalMode(0);
    BindSecFlashCapsuleSelected(nullptr);
  }
}

}  // namespace
