// The JEPT capsule item, driven by hand on a simulated machine whose
// firmware serves the JEPT request: no run reaches it (nothing sends the
// start probe, so no word and no mode selects it), so the probe and the
// execute step are shown here. The execute step brings the numbered blocks
// and holes in line with option control's pairs, for a capsule run notes
// every area and uploads the signed image, and sends the command set.
#include "JeptItem.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "ArgWords.h"
#include "ItemMachineTest.h"
#include "Jept.h"
#include "JeptRecords.h"
#include "ModeFilter.h"
#include "ModuleIds.h"
#include "OptionControl.h"
#include "OptionState.h"
#include "ScriptedConsole.h"
#include "SecFlashItems.h"
#include "SecureFlashLib.h"

namespace KIV_TEST_FILE {

using Words = std::vector<std::string>;

constexpr const char* kLoadingOk = " - Loading Command................... Ok\n";
constexpr const char* kLoadingFail = " - Loading Command................... Fail\n";
constexpr const char* kStarted = "hxpr type 0x5d sub 1: status 0x1 (started)";

class JeptItemTest : public ItemMachineTest {
 protected:
  void StartJept(const FirmwareSettings& settings) {
    ItemMachineTest::TearDown();
    ItemMachineTest::SetUp();
    StartAndReadTable(Version12Profile(), settings);
    ResetOptionState();
    ResetSecureFlashState();
    ResetOptionControlState();
    InitRomFileState();
    ClearJeptSet();
    mImage.clear();
    gPrint = PrintToScriptedOutput;
    mItem = ItemRecord(Id_jept, ITEM_CLASS_ALL_MODES, kJeptItem, 1);
  }

  // The run's argument list: the program, the file and the words.
  void SetWords(const Words& words) {
    Words line = {"new.rom"};
    line.insert(line.end(), words.begin(), words.end());
    mArgs.Set(line, "MovraneLnx64");
  }

  // The image analysis's view of a signed file, taken once the policy is
  // known. Two pieces long: the upload's size matters to no step here.
  void KeepSignedImage() {
    mImage = PatternBytes(0x11000, 7);
    SetWorkingImage(mImage.data(), static_cast<u32>(mImage.size()));
    EXPECT_EQ(DetectSecureImage(), 1);
  }

  Words JeptLines() const { return TraceSinceOpen("hxpr type 0x5d"); }

  QueueItem mItem = {};
  ArgWords mArgs;
  Bytes mImage;
};

// The probe keeps the firmware's answer, a failure included: only an
// accepted start counts as support. A firmware that left the start alone
// (or flagged an error) leaves its Status at 0, which reads as accepted.
TEST_F(JeptItemTest, ProbeKeepsWhetherTheFirmwareTookTheStart) {
  const struct {
    const char* Name;
    FirmwareSettings Settings;
    KivStatus Status;
    u8 Supported;
    const char* Trace;
  } cases[] = {
      {"served", {}, KIV_SUCCESS, 1, kStarted},
      {"refused", {{"hxpr-refuse", "0x5d"}}, KIV_ERR_BIOS_REPORT, 0, "hxpr type 0x5d sub 1: status 0x1 (refused)"},
      {"not served",
       {{"hxpr-unsupported", "0x5d"}},
       KIV_ERR_BIOS_REPORT,
       0,
       "hxpr type 0x5d sub 1: status 0x0 (not served)"},
      {"error", {{"hxpr-error", "0x5d"}}, KIV_ERR_BIOS_REPORT, 0, "hxpr type 0x5d sub 1: status 0x9 (error)"},
      {"no HXPR", {{"hxpr", "off"}}, KIV_ERR_BIOS_REPORT, 0, "hxpr type 0x5d sub 1: status 0x0 (no HXPR)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(StartJept(c.Settings));
    SetJeptSupported(1 - c.Supported);
    EXPECT_EQ(ProbeJeptSupport(), c.Status);
    EXPECT_EQ(IsJeptSupported(), c.Supported);
    EXPECT_EQ(JeptLines(), Words{c.Trace});
  }
  // Without an SMI data buffer nothing is asked, and nothing is supported.
  SetJeptSupported(1);
  FreeSmiBuffer();
  EXPECT_EQ(ProbeJeptSupport(), KIV_ERR_UNKNOWN_COMMAND);
  EXPECT_EQ(IsJeptSupported(), 0);
}

// No word selects the item in any mode; only the probe's answer does, and
// then in every mode (class 0x04 passes every filter).
TEST_F(JeptItemTest, OnlyTheProbesAnswerSelectsTheItem) {
  const ModeFilterFunction filters[] = {
      nullptr, PassDefaultMode, PassNormalMode, PassTallowMode, PassTwoPlusTwoMode, PassOvtMode, PassOvtEmmcMode};
  const Words wordLists[] = {
      {"/p", "/b", "/n", "/capsule"}, {"/jept"}, {"/recovery", "/e", "/k3", "/l1"}, {"/q", "/reboot", "/x"}, {}};
  ASSERT_NO_FATAL_FAILURE(StartJept({}));
  for (const ModeFilterFunction filter : filters) {
    ModeFilter = filter;
    for (const Words& words : wordLists) {
      SetWords(words);
      for (const u8 supported : {u8{0}, u8{1}}) {
        SCOPED_TRACE(testing::Message() << "filter " << (filter != nullptr) << " words " << words.size()
                                        << " supported " << int{supported});
        SetJeptSupported(supported);
        mItem.Selected = 0;
        EXPECT_EQ(mItem.Parse(&gArgList, &mItem), KIV_SUCCESS);
        EXPECT_EQ(u8{mItem.Selected}, supported);
        for (u32 i = 1; i < ListCount(&gArgList); i++) {
          EXPECT_FALSE((*ListGetAt(&gArgList, i))->Consumed != 0) << "the item takes no word";
        }
      }
    }
  }
  ModeFilter = nullptr;
  EXPECT_TRUE(JeptLines().empty());
}

struct ExecuteCase {
  const char* Name;
  FirmwareSettings Settings;
  bool Capsule;
  bool Recovery;
  bool Supported;
  bool Image;           // the image analysis kept a signed image
  Words NumberedWords;  // "/K<n>" and "/L<n>" words of the parse pass
  bool OptionControl;   // the words went to option control first
  KivStatus Status;
  const char* Loading;  // the last line, null: no loading line
  Words Jept;           // the JEPT requests' trace lines
  u32 Sections;         // noted in the session
  bool Uploaded;
};

// What the parse pass of a capsule run leaves in the set: "/p", "/b",
// "/capsule", and the numbered words' bits.
constexpr u64 kParsedCommands = HXPR_JEPT_P | HXPR_JEPT_B | HXPR_JEPT_CAPSULE;

TEST_F(JeptItemTest, ExecuteStepAgainstTheFirmwaresAnswers) {
  const FirmwareSettings kCapsulePolicy = {{"secure-flash", "2 2"}};
  const FirmwareSettings kChangedOptions = {{"secure-flash", "2 2"}, {"option-control-enable", "0x140002"}};
  const auto with = [](FirmwareSettings settings, const FirmwareSettings& more) {
    settings.insert(settings.end(), more.begin(), more.end());
    return settings;
  };
  const ExecuteCase cases[] = {
      {"capsule run",
       kCapsulePolicy,
       true,
       false,
       true,
       true,
       {},
       false,
       KIV_SUCCESS,
       kLoadingOk,
       {kStarted, "hxpr type 0x5d sub 2: status 0x1 (commands 0x800003 kn 0x0 ln 0x0)"},
       0xF,
       true},
      {"only the other areas' byte is asked",
       {{"secure-flash", "2 1"}},
       true,
       false,
       true,
       true,
       {},
       false,
       KIV_SUCCESS,
       kLoadingOk,
       {kStarted, "hxpr type 0x5d sub 2: status 0x1 (commands 0x800003 kn 0x0 ln 0x0)"},
       0xF,
       true},
      // The entry test and the support flag: nothing is asked or printed.
      {"not supported", kCapsulePolicy, true, false, false, true, {}, false, KIV_SUCCESS, nullptr, {}, 0, false},
      {"no capsule", kCapsulePolicy, false, false, true, true, {}, false, KIV_SUCCESS, nullptr, {}, 0, false},
      {"capsule and recovery", kCapsulePolicy, true, true, true, true, {}, false, KIV_SUCCESS, nullptr, {}, 0, false},
      {"recovery alone", kCapsulePolicy, false, true, true, true, {}, false, KIV_SUCCESS, nullptr, {}, 0, false},
      // The capsule request's refusals end the item before the set.
      {"no policy", {}, true, false, true, true, {}, false, KIV_ERR_SECURE_FLASH_UNSUPPORTED, nullptr, {}, 0, false},
      {"policy without a capsule",
       {{"secure-flash", "5 2"}},
       true,
       false,
       true,
       true,
       {},
       false,
       KIV_ERR_SECURE_FLASH_POLICY_UNSUPPORTED,
       nullptr,
       {},
       0,
       false},
      {"no signed image",
       kCapsulePolicy,
       true,
       false,
       true,
       false,
       {},
       false,
       KIV_ERR_LOAD_IMAGE,
       nullptr,
       {},
       0xF,
       false},
      {"upload refused",
       with(kCapsulePolicy, {{"secure-flash-piece", "refuse"}}),
       true,
       false,
       true,
       true,
       {},
       false,
       KIV_ERR_LOAD_IMAGE,
       nullptr,
       {},
       0xF,
       false},
      // The set's own answers.
      {"set refused",
       with(kCapsulePolicy, {{"hxpr-refuse", "0x5d"}}),
       true,
       false,
       true,
       true,
       {},
       false,
       KIV_ERR_BIOS_REPORT,
       kLoadingFail,
       {"hxpr type 0x5d sub 1: status 0x1 (refused)"},
       0xF,
       true},
      {"JEPT not served",
       with(kCapsulePolicy, {{"hxpr-unsupported", "0x5d"}}),
       true,
       false,
       true,
       true,
       {},
       false,
       KIV_ERR_BIOS_REPORT,
       kLoadingFail,
       {"hxpr type 0x5d sub 1: status 0x0 (not served)"},
       0xF,
       true},
      // The numbered blocks and holes: what both sides of a pair name (or
      // neither) leaves the set, what only one names goes in, and each
      // removal counts the command down.
      {"no option control: the parse's numbers leave",
       kCapsulePolicy,
       true,
       false,
       true,
       true,
       {"/k3", "/l1"},
       false,
       KIV_SUCCESS,
       kLoadingOk,
       {kStarted, "hxpr type 0x5d sub 2: status 0x1 (commands 0x800003 kn 0x0 ln 0x0)"},
       0xF,
       true},
      {"option control unchanged: the asked numbers stay, their commands go",
       kCapsulePolicy,
       true,
       false,
       true,
       true,
       {"/k3", "/l1"},
       true,
       KIV_SUCCESS,
       kLoadingOk,
       {kStarted, "hxpr type 0x5d sub 2: status 0x1 (commands 0x800003 kn 0x8 ln 0x2)"},
       0xF,
       true},
      {"the firmware grants what was asked",
       kChangedOptions,
       true,
       false,
       true,
       true,
       {"/K3", "/L1"},
       true,
       KIV_SUCCESS,
       kLoadingOk,
       {kStarted, "hxpr type 0x5d sub 2: status 0x1 (commands 0x800003 kn 0x0 ln 0x0)"},
       0xF,
       true},
      {"the firmware grants other numbers",
       with(kChangedOptions, {{"option-control-kn", "0x8008"}, {"option-control-ln", "0x2"}}),
       true,
       false,
       true,
       true,
       {"/K3", "/L1", "/L2"},
       true,
       KIV_SUCCESS,
       kLoadingOk,
       {kStarted, "hxpr type 0x5d sub 2: status 0x1 (commands 0x840003 kn 0x8000 ln 0x4)"},
       0xF,
       true},
  };
  for (const ExecuteCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(StartJept(c.Settings));
    // The parse pass: the words' bits, numbered ones counted, and the
    // selections the item asks for.
    SetWords(c.NumberedWords);
    AddJeptCommand(kParsedCommands);
    for (const std::string& word : c.NumberedWords) {
      const u8 n = static_cast<u8>(word[2] - '0');
      ASSERT_TRUE(AddJeptIndexedCommand(toupper(word[1]) == 'K' ? HXPR_JEPT_KN : HXPR_JEPT_LN, n));
    }
    u8 capsule = c.Capsule ? 1 : 0;
    u8 recovery = c.Recovery ? 1 : 0;
    BindSecFlashCapsuleSelected(&capsule);
    BindSecFlashRecoverySelected(&recovery);
    SetJeptSupported(c.Supported ? 1 : 0);
    if (c.OptionControl) {
      ASSERT_TRUE(CollectOptionControl(&gArgList));
    }
    // The execute pass up to the item: option control, the policy, the
    // image analysis.
    ApplyOptionControl(&mQueue);
    (void)LoadFlashPolicy();
    if (c.Image) {
      KeepSignedImage();
    }
    ResetScriptedConsole();

    EXPECT_EQ(mItem.Execute(&mQueue, 0), c.Status);
    if (c.Loading != nullptr) {
      const std::string loading = c.Loading;
      ASSERT_GE(gScriptedOutput.size(), loading.size()) << gScriptedOutput;
      EXPECT_EQ(gScriptedOutput.substr(gScriptedOutput.size() - loading.size()), loading);
    } else {
      EXPECT_EQ(gScriptedOutput.find("Loading Command"), std::string::npos) << gScriptedOutput;
    }
    EXPECT_EQ(JeptLines(), c.Jept);
    const FlashSessionBlock session = GetFlashSessionBlock();
    const u32 sections = session.ROMSection;
    const u8 method = session.FlashOpType;
    const u32 size = session.ImageSize;
    EXPECT_EQ(sections, c.Sections);
    if (c.Sections != 0) {
      EXPECT_EQ(method, SECURE_METHOD_CAPSULE);
      EXPECT_EQ(size, GetRomImageSize());
    }
    EXPECT_EQ(Exists("/secure-image.bin") && ReadBytes("/secure-image.bin") == mImage, c.Uploaded);
    EXPECT_EQ(gScriptedOutput.find(" Loading File To Verify Memory ...... Done") != std::string::npos, c.Uploaded);
    EXPECT_TRUE(TraceSinceOpen("hxpr type 0x70 sub 8").empty()) << "the capsule item commits, not this one";
  }
}

}  // namespace KIV_TEST_FILE
