// The global items on the simulated machine: the pre-flash checks of a run
// whose region needs every check, on a sound file and on one fault at a time
// (each stopping with its status before any erase or write, after exactly
// the firmware requests of the checks before it), and the end item's
// release of the run.
#include "GlobalItems.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ItemMachineTest.h"
#include "ConsoleOutput.h"
#include "FileHub.h"
#include "ItemBehaviours.h"
#include "OptionState.h"
#include "RegionDescriptors.h"
#include "RomFile.h"
#include "RomImageBuilder.h"
#include "RomLayout.h"
#include "ScriptedConsole.h"
#include "../rom/BuiltRomImage.h"

namespace KIV_TEST_FILE {

RomImage Built(const RomBuildOptions& changes = {}) { return BuiltRomImage(changes); }

class GlobalItemsTest : public ItemMachineTest {
 protected:
  // A machine flashed with the builder's sound image; the queue registered
  // and parsed with the file as the first word, one region selected that
  // needs every check (and the password when asked).
  void StartRun(const FirmwareSettings& settings, const Bytes& file, bool needPassword = false) {
    mSystem = Built();
    StartAndReadTable(Version12Profile(), settings, mSystem.Data);
    gPrint = PrintToScriptedOutput;
    gReport = ReportExitCode;
    ASSERT_TRUE(WriteMachineFile(Machine, "/new.rom", file));
    mPath = HostPath("/new.rom");

    mGlobal = ItemRecord(Id_QelGlobal, 0x04, kQelGlobalItem, 1);
    mCheck = ItemRecord(Id_QelGlobalCheck, 0x39, kQelGlobalCheckItem, 0);
    mEnd = ItemRecord(Id_QelGlobal_End, 0x04, kQelGlobalEndItem, 1);
    mOther = ItemRecord(Id_GPR + 1, 0x04, kRecordOnly, 1);
    for (QueueItem* item : {&mGlobal, &mCheck, &mOther, &mEnd}) {
      ASSERT_EQ(PushQueueItem(&mQueue, item), KIV_SUCCESS);
    }
    ASSERT_EQ(kQelGlobalItem.AfterRegister(&mQueue, KIV_SUCCESS), KIV_SUCCESS);
    RegionDescriptorTable[REGION_MAIN_BIOS_OPEN] = {
        nullptr, nullptr, &mRegionSelected, 1, 1, 1, 0, 1, 0, 1, static_cast<u8>(needPassword ? 1 : 0)};

    std::vector<char*> argv = {const_cast<char*>("MovraneLnx64"), mPath.data()};
    BuildArgList(&gArgList, static_cast<int>(argv.size()), argv.data());
    ASSERT_EQ(mGlobal.Parse(&gArgList, &mGlobal), KIV_SUCCESS);
    ASSERT_EQ(mCheck.Parse(&gArgList, &mCheck), KIV_SUCCESS);
    ASSERT_EQ(mCheck.Selected, 1);
    ArgRecord* const* word = ListGetAt(&gArgList, 1);
    ASSERT_NE(word, nullptr);
    ASSERT_EQ((*word)->Consumed, 1);
    mTraceBefore = TraceSinceOpen("").size();
  }

  KivStatus RunChecks() {
    EXPECT_EQ(mGlobal.Execute(&mQueue, 0), KIV_SUCCESS);
    return mCheck.Execute(&mQueue, 1);
  }

  // The lines the checks added to the trace.
  std::vector<std::string> CheckTrace() const {
    const std::vector<std::string> all = TraceSinceOpen("");
    return std::vector<std::string>(all.begin() + static_cast<long>(mTraceBefore), all.end());
  }
  bool Traced(const std::string& prefix) const {
    for (const std::string& line : CheckTrace()) {
      if (line.rfind(prefix, 0) == 0) {
        return true;
      }
    }
    return false;
  }

  RomImage mSystem;
  std::string mPath;
  QueueItem mGlobal = {};
  QueueItem mCheck = {};
  QueueItem mEnd = {};
  QueueItem mOther = {};
  u8 mRegionSelected = 1;
  size_t mTraceBefore = 0;
};

// ---------------------------------------------------------------------------
// The pre-flash checks

TEST_F(GlobalItemsTest, SoundFilePassesEveryCheckWithOneFlashRead) {
  RomBuildOptions options;
  options.Seed = 5;  // other contents, the same firmware
  ASSERT_NO_FATAL_FAILURE(StartRun({}, Built(options).Data));
  const Bytes before = Flash();
  EXPECT_EQ(RunChecks(), KIV_SUCCESS);
  EXPECT_EQ(gScriptedOutput.find(" - FFS Checksums .................... Pass\n") != std::string::npos, true)
      << gScriptedOutput;
  EXPECT_EQ(GetRomSizeCompare(), 0);
  EXPECT_EQ(IsRomFileLoaded(), 1);
  EXPECT_STREQ(GetRomFileName(), mPath.c_str());
  // The whole flash read once, in the firmware's chunks, and nothing
  // erased or written.
  EXPECT_EQ(SmiCount(SMI_FLASH_ERASE), 0u);
  EXPECT_EQ(SmiCount(SMI_FLASH_WRITE), 0u);
  EXPECT_GT(SmiCount(SMI_FLASH_READ), 0u);
  const size_t reads = SmiCount(SMI_FLASH_READ);
  EXPECT_EQ(RunChecks(), KIV_SUCCESS);
  EXPECT_EQ(SmiCount(SMI_FLASH_READ), reads);
  EXPECT_EQ(Flash(), before);
}

// Each check fails in turn: the run stops with its status, after the
// requests of the checks before it and before those after it, with the
// flash untouched.
TEST_F(GlobalItemsTest, ChecksStopInTheirOrder) {
  struct Case {
    const char* Name;
    FirmwareSettings Settings;
    u32 Faults;       // of the file
    int MissingFile;  // 1: removed after the parse, 2: a directory in its place
    bool Password;    // the region asks for it; three wrong keys typed
    KivStatus Status;
    const char* Line;  // printed before the stop; null: none to check
    std::vector<std::string> Seen;
    std::vector<std::string> NotSeen;
  };
  const std::string version = "hxpr type 0x00";
  const std::string battery = "hxpr type 0x5b";
  const std::string read = "smi port=0xb2 value=0x21 ";
  const std::string password = "hxpr type 0x52";
  const std::string policy = "hxpr type 0x53";
  const Case cases[] = {
      {"firmware report",
       {{"hxpr-error", "0x00 Not now"}},
       0,
       0,
       false,
       KIV_ERR_BIOS_REPORT,
       " Not now \n",
       {},
       {battery, read}},
      {"battery", {{"ec-battery", "low"}}, 0, 0, false, KIV_ERR_BIOS_REPORT, nullptr, {battery}, {read}},
      {"password locked",
       {{"firmware-password", "s3cret"}},
       0,
       0,
       true,
       KIV_ERR_PASSWORD_RETRY,
       nullptr,
       {battery, read, password},
       {policy}},
      {"no file", {}, 0, 1, false, KIV_ERR_FILE_OPEN, nullptr, {read}, {policy}},
      {"a directory", {}, 0, 2, false, KIV_ERR_FILE_OPEN, nullptr, {read}, {policy}},
      {"size", {}, kRomFaultWrongSize, 0, false, KIV_ERR_ROM_SIZE_MISMATCH, nullptr, {read}, {policy}},
      {"checksum",
       {},
       kRomFaultFileData,
       0,
       false,
       KIV_ERR_BIOS_CHECKSUM,
       " - FFS Checksums .................... Fail\n",
       {read},
       {policy}},
      {"policy",
       {{"romid-policy", "forbid"}, {"romid-slice", "0x10+0x20"}},
       0,
       0,
       false,
       KIV_ERR_ROMID_BYPASS_POLICY,
       " - FFS Checksums .................... Pass\n",
       {read, policy},
       {}},
      {"firmware id",
       {},
       kRomFaultFirmwareId,
       0,
       false,
       KIV_ERR_ROMID_INCOMPATIBLE,
       " - FFS Checksums .................... Pass\n",
       {read},
       {}},
      {"firmware GUID", {}, kRomFaultFirmwareGuid, 0, false, KIV_ERR_ROMID_INCOMPATIBLE, nullptr, {read}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetCoreState();
    ListClear(&mQueue);
    InitFileHub();
    ResetScriptedConsole();
    RomBuildOptions options;
    options.Faults = c.Faults;
    (void)rmdir(HostPath("/new.rom").c_str());
    ASSERT_NO_FATAL_FAILURE(StartRun(c.Settings, Built(options).Data, c.Password));
    if (c.MissingFile != 0) {
      ASSERT_TRUE(RemoveMachineFile("/new.rom"));
    }
    if (c.MissingFile == 2) {
      ASSERT_EQ(mkdir(mPath.c_str(), 0755), 0);
    }
    for (int i = 0; c.Password && i < 3; i++) {
      for (const char key : std::string("wrong1\r")) {
        gScriptedKeys.push_back(key);
      }
    }
    const Bytes before = Flash();
    EXPECT_EQ(RunChecks(), c.Status);
    if (c.Line != nullptr) {
      EXPECT_NE(gScriptedOutput.find(c.Line), std::string::npos) << gScriptedOutput;
    }
    for (const std::string& prefix : c.Seen) {
      EXPECT_TRUE(Traced(prefix)) << prefix;
    }
    for (const std::string& prefix : c.NotSeen) {
      EXPECT_FALSE(Traced(prefix)) << prefix;
    }
    EXPECT_FALSE(Traced("smi port=0xb2 value=0x22 ")) << "erase";
    EXPECT_FALSE(Traced("smi port=0xb2 value=0x23 ")) << "write";
    EXPECT_EQ(Flash(), before);
  }
}

// The firmware printed its own text with the error: the run's report of
// the status stays silent.
TEST_F(GlobalItemsTest, FirmwareReportErrorIsReportedSilently) {
  ASSERT_NO_FATAL_FAILURE(StartRun({{"hxpr-error", "0x00 Not now"}}, Built().Data));
  EXPECT_EQ(RunChecks(), KIV_ERR_BIOS_REPORT);
  EXPECT_EQ(gReport, ReportSilently);
}

// Without a region that needs the file, a file smaller than the flash is
// neither split nor checked.
TEST_F(GlobalItemsTest, SmallFileWithoutNeedsIsNotChecked) {
  const Bytes small(0x10000, 0x5A);
  ASSERT_NO_FATAL_FAILURE(StartRun({}, small));
  RegionDescriptorTable[REGION_MAIN_BIOS_OPEN] = {};
  EXPECT_EQ(RunChecks(), KIV_SUCCESS);
  EXPECT_EQ(gScriptedOutput.find("FFS Checksums"), std::string::npos) << gScriptedOutput;
  EXPECT_EQ(gScriptedOutput.find("Secure Flash"), std::string::npos) << gScriptedOutput;
  EXPECT_EQ(GetRomSizeCompare(), kRomSizeNotCompared);
  EXPECT_EQ(GetWorkingImageSize(), small.size());
}

// ---------------------------------------------------------------------------
// The end item

std::vector<int> mActions;

TEST_F(GlobalItemsTest, EndItemReleasesTheRunAndReselectsTheQueue) {
  ASSERT_NO_FATAL_FAILURE(StartRun({}, Built().Data));
  ASSERT_EQ(RunChecks(), KIV_SUCCESS);
  mActions.clear();
  ASSERT_EQ(AppendExitAction([] { mActions.push_back(1); }, "/ONE"), KIV_SUCCESS);
  ASSERT_EQ(AppendExitAction([] { mActions.push_back(2); }, "/TWO"), KIV_SUCCESS);
  mOther.Selected = 1;
  mCheck.Selected = 1;
  EXPECT_EQ(mEnd.Execute(&mQueue, 3), KIV_SUCCESS);
  EXPECT_EQ(mActions, (std::vector<int>{1, 2}));
  // Only the items a next run starts with stay selected.
  EXPECT_EQ(mGlobal.Selected, 1);
  EXPECT_EQ(mEnd.Selected, 1);
  EXPECT_EQ(mCheck.Selected, 0);
  EXPECT_EQ(mOther.Selected, 0);
  EXPECT_EQ(GetRomFileName(), nullptr);
  EXPECT_EQ(IsRomFileLoaded(), 0);
  EXPECT_EQ(GetWorkingImageData(), nullptr);
  EXPECT_EQ(SmiCount(SMI_FLASH_DISABLE), 1u);
  // The list is emptied: a second end runs nothing.
  EXPECT_EQ(mEnd.Execute(&mQueue, 3), KIV_SUCCESS);
  EXPECT_EQ(mActions.size(), 2u);
}

TEST_F(GlobalItemsTest, ExitActionListIsBounded) {
  ASSERT_NO_FATAL_FAILURE(StartRun({}, Built().Data));
  for (u32 i = 0; i < kExitActionSlots; i++) {
    ASSERT_EQ(AppendExitAction([] {}, "/ANY"), KIV_SUCCESS);
  }
  EXPECT_EQ(AppendExitAction([] {}, "/ANY"), KIV_ERR_OUT_OF_MEMORY);
}

}  // namespace
