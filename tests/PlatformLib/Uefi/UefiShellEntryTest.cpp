// The shell entry: the words the shell hands over as the core reads them,
// and the way back to the entry from wherever the run ends.
#include "FakeUefiFirmware.h"
#include "KivCore.h"
#include "UefiCLibrary.h"

namespace KIV_TEST_FILE {

using FakeUefi::Firmware;

// State shared between RecordWords, the hooks and the test bodies. gWords holds the words as the
// core received them, gEvents logs the report and final-exit calls in order, and gBody is an
// optional per-test body that RecordWords runs.
std::vector<std::string> gWords;
std::vector<std::string> gEvents;
KivStatus (*gBody)() = nullptr;

// Stands in for the core's main. It copies argv into gWords and checks that argv[argc] is null, as
// C's main expects. It then runs gBody if one is set, or else returns success.
KivStatus RecordWords(int argc, char** argv) {
  gWords.assign(argv, argv + argc);
  EXPECT_EQ(argv[argc], nullptr);
  return gBody != nullptr ? gBody() : KIV_SUCCESS;
}

// Installed as gReport, so a report shows up in gEvents in order, and the status is passed back
// unchanged.
KivStatus ReportStatus(KivStatus status) {
  gEvents.push_back("report " + std::to_string(status));
  return status;
}

void FinalExit(ArgList*) { gEvents.push_back("final exit"); }
constexpr FinalExitHook kFinalExitHooks[2] = {FinalExit, nullptr};
const KivHookTables kTables = {.FinalExit = kFinalExitHooks};

class UefiShellEntry : public ::testing::Test {
 protected:
  // Every test starts from reset core state, with this file's hook table installed, reports routed
  // to ReportStatus and both logs empty.
  void SetUp() override {
    ResetCoreState();
    InstallHookTables(&kTables);
    gReport = ReportStatus;
    gWords.clear();
    gEvents.clear();
    gBody = nullptr;
  }
  // Reset again so that the hooks and gReport installed here do not reach later tests.
  void TearDown() override { ResetCoreState(); }
  Firmware firmware;
};

TEST_F(UefiShellEntry, TheWordsComeFromEitherShellProtocolAsUtf8) {
  const struct {
    const char* Name;
    bool Parameters;
    bool Interface;
  } cases[] = {{"shell parameters", true, false}, {"older shell interface", false, true}, {"both", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    firmware.HasShellParameters = c.Parameters;
    firmware.HasShellInterface = c.Interface;
    // The words include é, € and an empty word. They arrive as UTF-8: é as C3 A9 and € as E2 82
    // AC. The empty word stays in the list as an empty string.
    firmware.SetWords({u"fs0:\\MovraneEfi64.efi", u"bios.cap", u"/cmd:\"caf\u00E9 \u20AC\"", u""});
    EXPECT_EQ(Uefi::RunShellApplication(firmware.Image, &firmware.System, &Firmware::kPorts, RecordWords), EFI_SUCCESS);
    EXPECT_EQ(gWords, (std::vector<std::string>{"fs0:\\MovraneEfi64.efi", "bios.cap",
                                                "/cmd:\"caf\xC3\xA9 \xE2\x82\xAC\"", ""}));
    // Whichever protocol supplied them, the converted words are returned to the pool before
    // RunShellApplication returns.
    EXPECT_TRUE(firmware.PoolBlocks.empty()) << "the words are freed";
  }
}

TEST_F(UefiShellEntry, WithoutAShellNothingRuns) {
  firmware.HasShellParameters = false;
  // RecordWords is never called, so gWords stays empty.
  EXPECT_EQ(Uefi::RunShellApplication(firmware.Image, &firmware.System, &Firmware::kPorts, RecordWords),
            EFI_UNSUPPORTED);
  EXPECT_TRUE(gWords.empty());
}

// ExitProgram from deep inside the run: the report, the cleanup and the
// final exit hooks, the keyboard back on, files closed, and the status
// handed to the shell.
TEST_F(UefiShellEntry, ExitProgramReturnsTheStatusToTheEntry) {
  const struct {
    const char* Name;
    bool KeyboardOff;
    KivStatus Status;
    std::vector<std::string> Events;
    std::vector<u32> KeyboardWrites;
  } cases[] = {
      {"success, keyboard untouched", false, KIV_SUCCESS, {"final exit"}, {}},
      {"failure, keyboard left off", true, KIV_ERR_MEMORY_MANAGER, {"report 32", "final exit"}, {0xAD, 0xAE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // SetUp runs once per test, not once per case, so every loop pass repeats the reset.
    ResetCoreState();
    InstallHookTables(&kTables);
    gReport = ReportStatus;
    gEvents.clear();
    firmware.PortWrites.clear();
    firmware.SetWords({u"app"});
    // gBody is a plain function pointer, so the lambda cannot capture anything; the case values
    // reach it through these statics.
    static bool keyboardOff;
    static KivStatus status;
    keyboardOff = c.KeyboardOff;
    status = c.Status;
    gBody = []() -> KivStatus {
      if (keyboardOff) {
        (void)Uefi::KeyboardLock(0);
      }
      // The file is left open on purpose; the exit path must close it, which is checked below.
      EXPECT_NE(Uefi::OpenFile("left-open", "wb"), nullptr);
      gStatus = status;
      // ExitProgram carries control out of the body. RunShellApplication then returns the status
      // set in gStatus as an EFI_STATUS.
      ExitProgram(&gArgList);
    };
    EXPECT_EQ(Uefi::RunShellApplication(firmware.Image, &firmware.System, &Firmware::kPorts, RecordWords),
              static_cast<EFI_STATUS>(c.Status));
    EXPECT_EQ(gEvents, c.Events);
    std::vector<u32> keyboard;
    for (const auto& write : firmware.PortWrites) {
      if (write.Port == 0x64) keyboard.push_back(write.Value);
    }
    EXPECT_EQ(keyboard, c.KeyboardWrites);
    EXPECT_TRUE(firmware.OpenFiles.empty());
    EXPECT_TRUE(firmware.PoolBlocks.empty());
  }
}

// The ".efi" suffix is matched in any case: ".efi" and ".Efi" are kept, while a bare "efi" with no
// dot still gets ".EFI" appended.
TEST_F(UefiShellEntry, TheProgramPathIsTheFirstWordWithItsImageSuffix) {
  const struct {
    std::u16string Word;
    std::string Path;
  } cases[] = {{u"fs0:\\MovraneEfi64", "fs0:\\MovraneEfi64.EFI"},
               {u"MovraneEfi64.efi", "MovraneEfi64.efi"},
               {u"x.Efi", "x.Efi"},
               {u"efi", "efi.EFI"},
               {std::u16string(255, u'a'), ""}};  // no room for the suffix
  for (const auto& c : cases) {
    firmware.SetWords({c.Word});
    static std::string path;
    gBody = [] {
      path = Uefi::GetProgramPath();
      return KIV_SUCCESS;
    };
    (void)Uefi::RunShellApplication(firmware.Image, &firmware.System, &Firmware::kPorts, RecordWords);
    EXPECT_EQ(path, c.Path);
  }
}

}  // namespace
