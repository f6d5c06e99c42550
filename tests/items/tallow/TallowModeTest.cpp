// The Tallow update item on a simulated Tallow machine: the words of the
// command line, their grammar (group words, "/D", the end rule), the way a
// run goes for them, and the statuses it ends with.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../ItemMachineTest.h"
#include "ArgWords.h"
#include "ModuleIds.h"
#include "OptionState.h"
#include "TallowFlash.h"
#include "TallowImage.h"
#include "TallowImageBuilder.h"
#include "TallowMachine.h"
#include "TallowMode.h"
#include "TallowNvs.h"
#include "TallowOptions.h"

namespace KIV_TEST_FILE {

constexpr u32 kRomSize = 2 * 1024 * 1024;

TallowModuleSpec Module(uint8_t type, const std::string& name, size_t size, uint8_t fill, uint32_t address) {
  return {.Type = type,
          .Name = name,
          .Description = name + " update",
          .Packages = {{.Data = Bytes(size, fill), .FlashAddress = address}}};
}

// Two firmware modules that make up the ROM, an optional firmware module
// and an EC module.
TallowImageSpec Image() {
  TallowImageSpec spec;
  spec.Modules = {Module(1, "BOOT", kRomSize / 2, 0xB0, 0), Module(1, "MAIN", kRomSize / 2, 0xA0, kRomSize / 2),
                  Module(9, "OPT", 0x100, 0x99, 0x1000), Module(2, "EC", 0x100, 0xEC, 0x2000)};
  return spec;
}

const std::string kInterfaceLines =
    " Tallow Address = 0x70000000\n Tallow Size = 0x10\n Tallow IoTrap = 0x820\n Tallow Recovery Address = 0x0\n";

class TallowModeTest : public ItemMachineTest {
 protected:
  void TearDown() override {
    ResetTallowModeState();
    FreeTallowImageState();
    ResetTallowNvsInfo();
    SetTallowMode(0);
    ListClear(&gQueueItemList);
    ItemMachineTest::TearDown();
  }

  // A run of the item with the words ("IMG": the Tallow image's path,
  // "PLAIN": a file that is no Tallow image, "MISSING": no file) on a
  // machine with the Tallow protection of profile (none: a DSDT without it).
  KivStatus Run(const TallowProfile* profile, const FirmwareSettings& settings, std::vector<std::string> words) {
    ForgetProgramState();
    ResetCoreState();
    gPrint = PrintToScriptedOutput;
    ListClear(&mQueue);
    Prepare(Version12Profile(RomShape{.RomSize = kRomSize}), settings);
    EXPECT_TRUE(AddPlatformDsdt(Machine, profile, {}));
    Open();
    if (HasFatalFailure()) {
      return KIV_ERR_UNDEFINED;
    }
    EXPECT_EQ(InitBiosInfo(), KIV_SUCCESS);
    if (mImage.empty()) {
      mImage = BuildTallowImage(Image());
    }
    EXPECT_TRUE(WriteMachineFile(Machine, "/update.tlw", mImage));
    EXPECT_TRUE(WriteMachineFile(Machine, "/plain.bin", Bytes(0x100, 0x55)));
    InitFileHub();
    // The global item arms the ROM models as a run does.
    mGlobal = ItemRecord(Id_QelGlobal, 0x04, kQelGlobalItem, 1);
    EXPECT_EQ(PushQueueItem(&mQueue, &mGlobal), KIV_SUCCESS);
    EXPECT_EQ(kQelGlobalItem.AfterRegister(&mQueue, KIV_SUCCESS), KIV_SUCCESS);
    mWords.Set({});
    EXPECT_EQ(mGlobal.Parse(&gArgList, &mGlobal), KIV_SUCCESS);
    EXPECT_EQ(mGlobal.Execute(&mQueue, 0), KIV_SUCCESS);
    mItem = ItemRecord(Id_TLW, 0x06, kTlwItem, 0);
    EXPECT_EQ(PushQueueItem(&mQueue, &mItem), KIV_SUCCESS);
    // The option table takes "/Q" only from a program whose queue holds the
    // quiet item, as every program's does.
    mQuiet = ItemRecord(Id_quiet, 0x04, kQuietItem, 0);
    EXPECT_EQ(PushQueueItem(&gQueueItemList, &mQuiet), KIV_SUCCESS);
    for (std::string& word : words) {
      if (word == "IMG" || word == "PLAIN" || word == "MISSING") {
        word = HostPath(word == "IMG" ? "/update.tlw" : word == "PLAIN" ? "/plain.bin" : "/missing.bin");
      }
    }
    SetTallowMode(1);
    ResetScriptedConsole();
    gScriptedKeys = {'x'};
    mWords.Set(words);
    EXPECT_EQ(mItem.Parse(&gArgList, &mItem), KIV_SUCCESS);
    SimFlushMachine();
    mTraceBefore = Trace().size();
    return mItem.Execute(&mQueue, 1);
  }

  // Trace lines of the item's execute step that hold text.
  size_t TraceCount(const std::string& text) const {
    const std::vector<std::string> lines = Trace();
    const auto holds = [&](const std::string& line) { return line.find(text) != std::string::npos; };
    return static_cast<size_t>(
        std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(mTraceBefore), lines.end(), holds));
  }

  size_t mTraceBefore = 0;
  Bytes mImage;
  ArgWords mWords;
  QueueItem mItem = {};
  QueueItem mQuiet = {};
};

// What the DSDT describes: KTFW 0 and KTTS 0, so that every word of the
// grammar counts and no runtime request of the whole image is made.
TallowProfile OpenProfile() {
  TallowProfile profile;
  profile.KtfwValue = 0;
  profile.KttsValue = 0;
  return profile;
}

TEST_F(TallowModeTest, WordsFollowTheGrammar) {
  TallowProfile open = OpenProfile();
  TallowProfile ktfw1 = open;
  ktfw1.KtfwValue = 1;
  TallowProfile older = open;
  older.Ktfw = false;
  const struct {
    const char* Name;
    const TallowProfile* Profile;
    std::vector<std::string> Words;
    KivStatus Status;
    size_t Packages;  // IoTraps
    bool Interface;   // the four interface lines printed
  } cases[] = {
      {"a lone unknown word", &open, {"/X"}, KIV_ERR_TALLOW_UNKNOWN_OPTION, 0, false},
      {"no interface", nullptr, {"IMG", "/D"}, KIV_ERR_TALLOW_DISABLED, 0, false},
      {"group word and /D", &open, {"IMG", "/BIOSALL", "/D"}, KIV_SUCCESS, 3, true},
      {"group word and /DEFANS", &open, {"IMG", "/EC", "/DEFANS"}, KIV_SUCCESS, 1, false},
      {"group word alone", &open, {"IMG", "/ALL"}, KIV_SUCCESS, 4, false},
      {"group word followed by another word",
       &open,
       {"IMG", "/BIOSALL", "/P"},
       KIV_ERR_TALLOW_UNKNOWN_OPTION,
       0,
       false},
      {"group word away from position 2", &open, {"IMG", "/D", "/BIOSALL"}, KIV_ERR_TALLOW_UNKNOWN_OPTION, 0, false},
      {"/D alone", &open, {"IMG", "/D"}, KIV_SUCCESS, 0, true},
      {"an unknown word", &open, {"IMG", "/ZZ"}, KIV_ERR_TALLOW_UNKNOWN_OPTION, 0, false},
      {"KTFW 1: no group word", &ktfw1, {"IMG", "/BIOSALL"}, KIV_ERR_TALLOW_UNKNOWN_OPTION, 0, false},
      {"KTFW 1: /D", &ktfw1, {"IMG", "/D"}, KIV_SUCCESS, 0, true},
      {"no KTFW: no capsule", &older, {"IMG", "/CAPSULE"}, KIV_ERR_TALLOW_UNKNOWN_OPTION, 0, false},
      {"no KTFW: no recovery", &older, {"IMG", "/RECOVERY"}, KIV_ERR_TALLOW_INTERFACE, 0, false},
      {"a plain file with an unknown word", &open, {"PLAIN", "/X"}, KIV_ERR_TALLOW_UNKNOWN_OPTION, 0, false},
      {"a plain file alone", &open, {"PLAIN"}, KIV_ERR_TALLOW_UNKNOWN_OPTION, 0, false},
      // "/CAPSULE" among more than four words that make no command: the
      // file cannot be read as one, when there is a file.
      {"a plain file as a capsule", &open, {"PLAIN", "/CAPSULE", "/X", "/Y"}, KIV_ERR_FILE_READ, 0, false},
      // Without the file the ROM-file checks end the run first.
      {"no file as a capsule", &open, {"MISSING", "/CAPSULE", "/X", "/Y"}, KIV_ERR_FILE_OPEN, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Run(c.Profile, {}, c.Words), c.Status) << gScriptedOutput;
    EXPECT_EQ(TraceCount("tallow iotrap"), c.Packages);
    EXPECT_EQ(gScriptedOutput.find(kInterfaceLines) != std::string::npos, c.Interface) << gScriptedOutput;
    // The window opens only for a flash, and is closed again.
    EXPECT_EQ(TraceCount("value=0x20 "), TraceCount("value=0x24 "));
  }
}

// "/BIOSALL /D": the rows of types 1 and 9 are flashed, in row order, with
// their progress lines.
TEST_F(TallowModeTest, BiosAllFlashesTheFirmwareRows) {
  const TallowProfile open = OpenProfile();
  ASSERT_EQ(Run(&open, {}, {"IMG", "/BIOSALL", "/D"}), KIV_SUCCESS);
  EXPECT_NE(gScriptedOutput.find(kInterfaceLines + " BOOT update "), std::string::npos) << gScriptedOutput;
  EXPECT_NE(gScriptedOutput.find(" MAIN update "), std::string::npos);
  EXPECT_NE(gScriptedOutput.find(" OPT update "), std::string::npos);
  EXPECT_EQ(gScriptedOutput.find(" EC update "), std::string::npos);
  SimFlushMachine();
  const Bytes flash = Flash();
  EXPECT_EQ(flash[0], 0xB0);
  EXPECT_EQ(flash[kRomSize - 1], 0xA0);
  EXPECT_NE(flash[0x2000], 0xEC);
}

// On the firmware's own values (KTFW 1, KTTS 2) a run without a capsule or
// recovery word hands the whole image over as a runtime request, which the
// firmware writes at once. The words and the ROM-file checks come first: a
// run they refuse, or one that only asks for the usage, hands nothing over.
TEST_F(TallowModeTest, TheRuntimeRequestWaitsForTheWordsAndTheRomChecks) {
  const TallowProfile firmware;
  TallowProfile ktts = OpenProfile();
  ktts.KttsValue = 2;
  const struct {
    const char* Name;
    const TallowProfile* Profile;
    FirmwareSettings Settings;
    std::vector<std::string> Words;
    KivStatus Status;
    size_t Requests;  // runtime requests the firmware took
    size_t Packages;  // IoTraps
  } cases[] = {
      {"KTFW 1: no module word", &firmware, {}, {"IMG", "/B"}, KIV_ERR_TALLOW_UNKNOWN_OPTION, 0, 0},
      {"KTFW 1: no group word", &firmware, {}, {"IMG", "/ALL"}, KIV_ERR_TALLOW_UNKNOWN_OPTION, 0, 0},
      // Without a module order the optional row is not present.
      {"an excluded module named", &ktts, {}, {"IMG", "OPT"}, KIV_ERR_TALLOW_UNKNOWN_OPTION, 0, 0},
      {"the usage", &firmware, {}, {"IMG", "/H"}, KIV_SUCCESS, 0, 0},
      {"a ROM-file check fails",
       &firmware,
       {{"hxpr-error", "0x00 Firmware says no"}},
       {"IMG", "/D"},
       KIV_ERR_BIOS_REPORT,
       0,
       0},
      {"KTFW 1: /D", &firmware, {}, {"IMG", "/D"}, KIV_SUCCESS, 1, 0},
      {"KTFW 0: a group word", &ktts, {}, {"IMG", "/BIOSALL"}, KIV_SUCCESS, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Run(c.Profile, c.Settings, c.Words), c.Status) << gScriptedOutput;
    EXPECT_EQ(TraceCount("set method op-type 4 "), c.Requests);
    EXPECT_EQ(TraceCount("(Tallow image written)"), c.Requests);
    EXPECT_EQ(TraceCount("tallow iotrap"), c.Packages);
    SimFlushMachine();
    const Bytes flash = Flash();
    EXPECT_EQ(flash[0] == 0xB0 && flash[kRomSize - 1] == 0xA0, c.Requests != 0);
  }
}

// Capsule and recovery words: the sections of the request, the prompt
// unless "/Q", one power-off.
TEST_F(TallowModeTest, CapsuleWordsNameTheSections) {
  const TallowProfile open = OpenProfile();
  const struct {
    std::vector<std::string> Words;
    const char* SetMethod;
    bool Prompt;
  } cases[] = {
      // The machine's flash begins with NVRAM blocks, so the first row's
      // word is "/N".
      {{"IMG", "/CAPSULE", "/N"}, "op-type 2 sections 0x4 ", true},
      {{"IMG", "/CAPSULE"}, "op-type 2 sections 0x2 ", true},
      {{"IMG", "/CAPSULE", "/Q"}, "op-type 2 sections 0x2 ", false},
      {{"IMG", "/RECOVERY", "/P"}, "op-type 1 sections 0x2 ", true},
      {{"IMG", "/CAPSULE", "/OEM"}, "op-type 2 sections 0x8 ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.SetMethod);
    ASSERT_EQ(Run(&open, {}, c.Words), KIV_SUCCESS) << gScriptedOutput;
    EXPECT_EQ(TraceCount(c.SetMethod), 1u);
    EXPECT_EQ(gScriptedOutput.find("Press any key to reset.") != std::string::npos, c.Prompt);
    EXPECT_EQ(TraceCount("power-off"), 1u);
    EXPECT_EQ(TraceCount("tallow iotrap"), 0u);
  }
}

}  // namespace KIV_TEST_FILE
