// The edition's argument check, run inside the run sequence: which command
// lines pass, what word list the parse pass then sees, and how refused lines
// end. Compiled twice: with the Linux build's rules here and, in the UEFI
// table tests, with the UEFI build's rules.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ArgList.h"
#include "ConsoleOutput.h"
#include "FakePlatform.h"
#include "KivHookTables.h"
#include "KivVerboseMode.h"
#include "OptionState.h"
#include "TestEdition.h"
#include "TestFiles.h"
#include "TextPatterns.h"
#include "UsageScreens.h"

namespace KIV_TEST_FILE {

constexpr bool kUefi = kTestUefiEdition;

// The banner and the usage screen of the edition.
std::string UsageScreen() {
  return ReadGoldenFile(kUefi ? "banner_norda_uefi.txt" : "banner_norda_linux.txt") +
         ReadGoldenFile("usage_capsule_" + TestProgramName() + ".txt") + ReadGoldenFile("usage_options_line.txt") +
         ReadGoldenFile("usage_note.txt");
}

const std::string kPausePrompt = ReadGoldenFile("pause_prompt.txt");

// Paths the fake platform has as regular files, and one directory.
const std::set<std::string> kFiles = {"/mnt/usb/bios.cap", "/boot/x.cap", "/lib/x.cap",
                                      "/logs/x.rom",       "/hole/x.bin", "rom.bin"};
const std::set<std::string> kDirectories = {"/mnt"};

u8 FakeFileKind(const char* path) {
  if (kFiles.count(path) != 0) return FILE_KIND_REGULAR;
  if (kDirectories.count(path) != 0) return FILE_KIND_OTHER;
  return FILE_KIND_MISSING;
}

// What the run is set up with and what the parse pass saw.
bool mTallow = false;
std::vector<std::string> mFinalWords;  // "word:origin"

// The log files the run asked the platform to create: a refused word must
// touch none. They are made in the test's directory, to be read back.
std::vector<std::string> mLogFilesCreated;
bool mRegistered = false;  // the registration pass has begun
std::string mLogDirectory;

FILE* RecordLogFile(const char* path, const char*) {
  mLogFilesCreated.push_back(std::string(path) + (mRegistered ? " after registration" : " before registration"));
  return fopen((mLogDirectory + "/" + path).c_str(), "w+b");
}

// The platform detection then finds.
void SetPlatformMode(ArgList*, u8*) { gFakePlatform->TallowProtection = mTallow; }

// Records the word list as the parse pass receives it and takes every word,
// standing in for the items that will take them.
KivStatus RecordWords(ArgList* args, QueueItem* item) {
  mFinalWords.clear();
  for (u32 i = 1; i < ListCount(args); i++) {
    ArgRecord* record = *ListGetAt(args, i);
    mFinalWords.push_back(std::string(record->Argv) + ":" + std::to_string(record->Origin));
    record->Consumed = 1;
  }
  item->Selected = 1;
  return KIV_SUCCESS;
}

QueueItem mRecorder;
KivStatus RegisterRecorder(QueueItemList* queue) {
  mRegistered = true;
  return RegisterQueueItem(queue, &mRecorder, {.ModuleId = 1, .Parse = RecordWords});
}

constexpr PreInitHook kPreInit[] = {InstallCapturePrint, InstallExitReporter};
constexpr PreParseHook kPreParse[] = {PreParseNop, SetPlatformMode, UsageheadPreParseHook, VerboseModeHook};
constexpr RegisterHook kRegister[] = {RegisterusageheadQueueItem, RegisterRecorder, RegisterusagefootQueueItem,
                                      RegisterVerboseMode, nullptr};
constexpr char kRegisterNames[][kRegisterHookNameSize] = {"RegisterusageheadQueueItem", "RegisterRecorder",
                                                          "RegisterusagefootQueueItem", "RegisterVerboseMode"};
constexpr KivHookTables kTables = {
    .PreInit = kPreInit,
    .PreParse = kPreParse,
    .Register = kRegister,
    .RegisterNames = kRegisterNames,
};

enum class Ends { Accepted, UnknownWord, InvalidUsage };

struct Case {
  std::vector<std::string> Words;
  bool Tallow;
  Ends End;
  // Accepted: the final words as "word:origin". UnknownWord: the one word.
  std::vector<std::string> Result;
};

std::string Describe(const Case& c) {
  std::string text = c.Tallow ? "[tallow]" : "[normal]";
  for (const std::string& word : c.Words) text += " " + word;
  return text;
}

class ArgumentCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = kFakeOsServices;
    table_.GetFileKind = FakeFileKind;
    table_.CreateLogFile = RecordLogFile;
    InstallOsServices(&table_);
    mLogDirectory = directory_.Path();
  }

  RunResult Run(const std::vector<std::string>& words, bool tallow) {
    mTallow = tallow;
    mFinalWords.clear();
    mLogFilesCreated.clear();
    mRegistered = false;
    platform.Output.clear();
    platform.Events.clear();
    return RunKivMain(kTables, words);
  }

  void Check(const Case& c) {
    SCOPED_TRACE(Describe(c));
    const RunResult result = Run(c.Words, c.Tallow);
    EXPECT_FALSE(result.Returned);
    const bool quiet = gQuietFlag != 0;
    const std::string report = "1 - Error: Unknown command.\n" + (quiet ? "" : kPausePrompt);
    const std::string& out = platform.Output;
    auto endsWith = [&](const std::string& tail) {
      return out.size() >= tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0;
    };
    switch (c.End) {
      case Ends::Accepted:
        EXPECT_EQ(result.Status, 0) << out;
        EXPECT_EQ(mFinalWords, c.Result);
        break;
      case Ends::UnknownWord:
        EXPECT_TRUE(mLogFilesCreated.empty());
        EXPECT_EQ(result.Status, 1);
        EXPECT_TRUE(endsWith("Unknown command or option : " + c.Result.at(0) + "\n" + report)) << out;
        EXPECT_TRUE(mFinalWords.empty());  // the parse pass never ran
        break;
      case Ends::InvalidUsage:
        EXPECT_TRUE(mLogFilesCreated.empty());
        EXPECT_EQ(result.Status, 1);
        EXPECT_TRUE(endsWith("ERROR : Invalid Usage\n" + report)) << out;
        EXPECT_TRUE(mFinalWords.empty());
        break;
    }
  }

  TestDirectory directory_;
  OsServiceTable table_{};
  FakePlatform platform;
  FakePlatformScope scope{&platform};
};

const std::vector<std::string> kDefaults = {"/p:4", "/b:4", "/capsule:4", "/qzul:4"};
const std::vector<std::string> kTallowDefaults = {"/p:4", "/b:4", "/capsule:4"};

std::vector<std::string> With(std::vector<std::string> words, const std::vector<std::string>& more) {
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

const std::string kOaid = "/cmd:{OAID:ABCDEF:12345678}";

// Rules both editions share.
const std::vector<Case> kCommonCases = {
    {{"rom.bin"}, false, Ends::Accepted, With({"rom.bin:0"}, kDefaults)},
    {{"rom.bin"}, true, Ends::Accepted, With({"rom.bin:0"}, kTallowDefaults)},
    {{"rom.bin", "/q", "/jbc"}, false, Ends::Accepted, With({"rom.bin:0", "/q:0", "/jbc:0"}, kDefaults)},
    {{"ROM.BIN", "/Q", "/JBC"}, false, Ends::Accepted, With({"ROM.BIN:0", "/Q:0", "/JBC:0"}, kDefaults)},
    // Word 2 and later must be on the allowed list.
    {{"rom.bin", "/p"}, false, Ends::UnknownWord, {"/p"}},
    {{"rom.bin", "/p"}, true, Ends::UnknownWord, {"/p"}},
    {{"rom.bin", "/m"}, false, Ends::UnknownWord, {"/m"}},
    {{"rom.bin", "x.bin"}, false, Ends::UnknownWord, {"x.bin"}},
    // The log hook has taken the word, and still it is refused: its file is
    // never created (a refused run would truncate it for nothing).
    {{"rom.bin", "/log"}, false, Ends::UnknownWord, {"/log"}},
    {{"rom.bin", "/logfile:run.log"}, false, Ends::UnknownWord, {"/logfile:run.log"}},
    {{"rom.bin", "/q", "/logfile:run.log"}, false, Ends::UnknownWord, {"/logfile:run.log"}},
    {{"rom.bin", "/loglvl:7"}, false, Ends::UnknownWord, {"/loglvl:7"}},
    // A single argument may be an option word; the defaults follow even when
    // the same word is there already.
    {{"/p"}, false, Ends::Accepted, With({"/p:0"}, kDefaults)},
    {{"/capsule"}, false, Ends::Accepted, With({"/capsule:0"}, kDefaults)},
    // Among two or more arguments these words are refused wherever they stand.
    {{"/p", "/q"}, false, Ends::UnknownWord, {"/p"}},
    {{"/capsule", "/q"}, false, Ends::UnknownWord, {"/capsule"}},
    {{"/meul", "/q"}, false, Ends::UnknownWord, {"/meul"}},
    // A "/QZUL:" word and "/capsule" never stand together on a typed line,
    // and a "/QZUL:" word alone gets the four default words: the QZ file
    // capsule's line of three words comes only with a built-in command line.
    {{"/QZUL:qz.bin", "/capsule"}, false, Ends::UnknownWord, {"/capsule"}},
    {{"/capsule", "/QZUL:qz.bin"}, false, Ends::UnknownWord, {"/capsule"}},
    {{"/QZUL:qz.bin"}, false, Ends::Accepted, With({"/QZUL:qz.bin:0"}, kDefaults)},
    // Non-critical blocks: outside Tallow mode only "/k1" among others.
    {{"rom.bin", "/k1"}, false, Ends::Accepted, {"rom.bin:0", "/k1:0"}},
    {{"rom.bin", "/K1"}, false, Ends::Accepted, {"rom.bin:0", "/K1:0"}},
    {{"rom.bin", "/k1"}, true, Ends::Accepted, {"rom.bin:0", "/k1:0"}},
    {{"rom.bin", "/k2"}, false, Ends::UnknownWord, {"/k2"}},
    {{"rom.bin", "/k2"}, true, Ends::Accepted, {"rom.bin:0", "/k2:0"}},
    {{"rom.bin", "/k"}, false, Ends::UnknownWord, {"/k"}},
    {{"/k2"}, false, Ends::Accepted, {"/k2:0"}},
    // The OEM activation id is exactly "/cmd:{OAID:" 6 ":" 8 "}".
    {{"/a:x", kOaid}, false, Ends::Accepted, {"/a:x:0", kOaid + ":0"}},
    {{"/a:x", "/cmd:{OAID:ABCDEF:1234567}"}, false, Ends::UnknownWord, {"/cmd:{OAID:ABCDEF:1234567}"}},
    {{"/a:x", "/cmd:{OAID:ABCDEF:123456789}"}, false, Ends::UnknownWord, {"/cmd:{OAID:ABCDEF:123456789}"}},
    {{"/a:x", "/cmd:{oaid:ABCDEF:12345678}"}, false, Ends::UnknownWord, {"/cmd:{oaid:ABCDEF:12345678}"}},
    {{"/a:x", "/cmd:{OAID:ABCDEFG12345678}"}, false, Ends::UnknownWord, {"/cmd:{OAID:ABCDEFG12345678}"}},
    {{"/a:x", "/cmd:{OAID:ABCDEF:12345678)"}, false, Ends::UnknownWord, {"/cmd:{OAID:ABCDEF:12345678)"}},
    {{"/a:x", "/cmd:"}, false, Ends::Accepted, {"/a:x:0", "/cmd::0"}},
    // The combinations.
    {{kOaid}, false, Ends::InvalidUsage, {}},
    {{"/oad", "/a:x"}, false, Ends::InvalidUsage, {}},
    {{"/a:key.bin", "/oad"}, false, Ends::InvalidUsage, {}},
    {{"/a:x", kOaid, "/q"}, false, Ends::InvalidUsage, {}},
    {{"/oad"}, false, Ends::Accepted, {"/oad:0"}},
    {{"/a:x"}, false, Ends::Accepted, {"/a:x:0"}},
    {{"rom.bin", "/oad"}, false, Ends::InvalidUsage, {}},
    {{"rom.bin", "/a:x"}, false, Ends::InvalidUsage, {}},
    {{"rom.bin", "/q", "/jbc", "/q"}, false, Ends::InvalidUsage, {}},
    {{"rom.bin", "/k1", "/q", "/jbc"}, false, Ends::Accepted, {"rom.bin:0", "/k1:0", "/q:0", "/jbc:0"}},
    {{"rom.bin", "/k1", "/q", "/jbc", "/q"}, false, Ends::InvalidUsage, {}},
    // A first argument that names a file is the file, whatever it looks like.
    {{"/mnt/usb/bios.cap", "/q"}, false, Ends::Accepted, With({"/mnt/usb/bios.cap:0", "/q:0"}, kDefaults)},
    {{"/mnt", "/q"}, false, Ends::UnknownWord, {"/mnt"}},  // a directory is no file
    {{"/hole/x.bin"}, false, Ends::Accepted, With({"/hole/x.bin:0"}, kDefaults)},
    {{"/lib/x.cap"}, false, Ends::Accepted, With({"/lib/x.cap:0"}, kDefaults)},
    {{"/logs/x.rom"}, false, Ends::Accepted, With({"/logs/x.rom:0"}, kDefaults)},
    {{"/boot/x.cap", "/k1"}, false, Ends::Accepted, {"/boot/x.cap:0", "/k1:0"}},
};

// The Linux rules.
const std::vector<Case> kLinuxCases = {
    {{"/hole:00"}, false, Ends::InvalidUsage, {}},
    {{"/l1"}, false, Ends::InvalidUsage, {}},
    {{"/l1"}, true, Ends::InvalidUsage, {}},
    {{"/oemsmi:1"}, false, Ends::InvalidUsage, {}},
    {{"rom.bin", "/oemsmi:1"}, true, Ends::UnknownWord, {"/oemsmi:1"}},
    {{"rom.bin", "/l1"}, true, Ends::UnknownWord, {"/l1"}},
    // A first argument that names no file is an option word after all.
    {{"/lib/y.cap"}, false, Ends::InvalidUsage, {}},
    // A log word begins like a ROM-hole word: no place on a Linux command
    // line takes one.
    {{"/log", "rom.bin"}, false, Ends::InvalidUsage, {}},
    {{"/logfile:run.log"}, false, Ends::InvalidUsage, {}},
    {{"/logfile:run.log"}, true, Ends::InvalidUsage, {}},
    {{"rom.bin", "/logfile:run.log"}, true, Ends::UnknownWord, {"/logfile:run.log"}},
    {{"rom.bin", "/log"}, true, Ends::UnknownWord, {"/log"}},
    // A command removes the first word beginning like each default word.
    {{"/bx", "/k1"}, false, Ends::Accepted, {"/k1:0"}},
    {{"/boot/y.cap", "/k1"}, false, Ends::Accepted, {"/k1:0"}},
    {{"/qzulx", "/k1"}, true, Ends::Accepted, {"/k1:0"}},
};

// The UEFI rules: ROM holes and OEM SMI commands, no removal of words.
const std::vector<Case> kUefiCases = {
    {{"/hole:00"}, false, Ends::Accepted, {"/hole:00:0"}},
    {{"/l1"}, false, Ends::Accepted, {"/l1:0"}},
    {{"/lib/y.cap"}, false, Ends::Accepted, {"/lib/y.cap:0"}},
    {{"rom.bin", "/l1"}, false, Ends::UnknownWord, {"/l1"}},
    {{"rom.bin", "/l1"}, true, Ends::Accepted, {"rom.bin:0", "/l1:0"}},
    // A log word passes where a ROM-hole word does.
    {{"/log"}, false, Ends::Accepted, {"/log:0"}},
    {{"rom.bin", "/log"}, false, Ends::UnknownWord, {"/log"}},
    {{"rom.bin", "/log"}, true, Ends::Accepted, {"rom.bin:0", "/log:0"}},
    {{"/logfile:run.log", "rom.bin"}, false, Ends::UnknownWord, {"rom.bin"}},
    {{"rom.bin", "/hole:00"}, false, Ends::UnknownWord, {"/hole:00"}},
    {{"rom.bin", "/hole:00"}, true, Ends::Accepted, {"rom.bin:0", "/hole:00:0"}},
    {{"/oemsmi:1"}, false, Ends::UnknownWord, {"/oemsmi:1"}},
    {{"/oemsmi:1"}, true, Ends::Accepted, {"/oemsmi:1:0"}},
    {{"rom.bin", "/oemsmi:1"}, false, Ends::UnknownWord, {"/oemsmi:1"}},
    {{"rom.bin", "/oemsmi:1"}, true, Ends::Accepted, {"rom.bin:0", "/oemsmi:1:0"}},
    {{kOaid, "/oemsmi:1"}, true, Ends::Accepted, {kOaid + ":0", "/oemsmi:1:0"}},
    {{"/bx", "/k1"}, false, Ends::Accepted, {"/bx:0", "/k1:0"}},
    {{"/boot/y.cap", "/k1"}, false, Ends::Accepted, {"/boot/y.cap:0", "/k1:0"}},
};

TEST_F(ArgumentCheckTest, CommandLinesOfBothEditions) {
  for (const Case& c : kCommonCases) {
    Check(c);
  }
}

TEST_F(ArgumentCheckTest, CommandLinesOfThisEdition) {
  for (const Case& c : kUefi ? kUefiCases : kLinuxCases) {
    Check(c);
  }
}

// A log file is created only for words the check takes: before the
// registration pass where the words pass in every platform mode; in the
// parse pass, once the check has taken them, where only one mode takes them.
// Either way the registration trace of a "/loglvl:2" run is in the file: what
// was logged before the file opened is written at its start, and still went
// to standard error. The Linux programs take no log word.
TEST_F(ArgumentCheckTest, LogFileIsCreatedOnlyForWordsTheCheckTakes) {
  const std::string trace =
      "\\[KivCore\\.cpp\\(\\d+\\)\\] Enter \"RegisterRecorder\"\n"
      "\\[KivCore\\.cpp\\(\\d+\\)\\] Leave \"RegisterRecorder\" \\(0\\)\n";
  const struct {
    std::vector<std::string> Words;
    bool Tallow;
    int UefiStatus;
    const char* UefiCreated;  // null: none
    bool UefiTraced;          // the file holds the registration trace
  } cases[] = {
      {{"/logfile:run.log"}, false, 0, "run.log before registration", false},  // level 1 only
      {{"rom.bin", "/logfile:run.log"}, true, 0, "run.log after registration", false},
      {{"rom.bin", "/logfile:run.log"}, false, 1, nullptr, false},
      {{"/logfile:run.log", "/loglvl:2"}, true, 0, "run.log after registration", true},
      {{"/loglvl:2", "/logfile:run.log"}, true, 0, "run.log after registration", true},
      {{"rom.bin", "/logfile:run.log", "/loglvl:2"}, true, 0, "run.log after registration", true},
      {{"/logfile:run.log", "/loglvl:2"}, false, 1, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Describe({c.Words, c.Tallow, Ends::Accepted, {}}));
    remove((directory_ / "run.log").c_str());
    RunResult result{};
    const std::string errors = CaptureStream(stderr, [&] { result = Run(c.Words, c.Tallow); });
    const bool created = kUefi && c.UefiCreated != nullptr;
    EXPECT_EQ(result.Status, kUefi ? c.UefiStatus : 1) << platform.Output;
    EXPECT_EQ(mLogFilesCreated, created ? std::vector<std::string>{c.UefiCreated} : std::vector<std::string>{});
    EXPECT_EQ(access((directory_ / "run.log").c_str(), F_OK) == 0, created);
    if (kUefi && c.UefiTraced) {
      const std::string text = ReadFileText(directory_ / "run.log");
      EXPECT_TRUE(ContainsPattern(text, trace)) << text;
      EXPECT_TRUE(ContainsPattern(errors, trace)) << errors;
    }
  }
}

TEST_F(ArgumentCheckTest, QuietWordSetsTheQuietFlagAndSilencesThePausePrompt) {
  Run({"rom.bin", "/Q", "/p"}, false);
  EXPECT_EQ(gQuietFlag, 1);
  EXPECT_EQ(platform.Output.find("<Press any key"), std::string::npos);
  Run({"rom.bin", "/p"}, false);
  EXPECT_EQ(gQuietFlag, 0);
}

TEST_F(ArgumentCheckTest, NoArgumentShowsBannerAndUsageScreenAndEndsWithZero) {
  const RunResult result = Run({}, false);
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(platform.Output, UsageScreen() + ReadGoldenFile("process_completed.txt"));
}

TEST_F(ArgumentCheckTest, RefusedWordPrintsBannerUsageScreenWordAndReport) {
  const RunResult result = Run({"rom.bin", "/p"}, false);
  EXPECT_EQ(result.Status, 1);
  EXPECT_EQ(platform.Output,
            UsageScreen() + "Unknown command or option : /p\n1 - Error: Unknown command.\n" + kPausePrompt);
}

TEST_F(ArgumentCheckTest, InTallowModeARefusalPrintsNoBannerButBracketsTheKeyboard) {
  const RunResult result = Run({"rom.bin", "/p"}, true);
  EXPECT_EQ(result.Status, 1);
  EXPECT_EQ(platform.Output, ReadGoldenFile("usage_options_line.txt") + ReadGoldenFile("usage_note.txt") +
                                 "Unknown command or option : /p\n1 - Error: Unknown command.\n" + kPausePrompt);
  // Banner and capsule usage head each: keyboard on, keyboard off; then the
  // pause prompt's own key.
  const std::vector<std::string> expected = {"keyboard 1", "keyboard 0", "keyboard 1", "keyboard 0",
                                             "keyboard 1", "key",        "keyboard 0", "exit"};
  EXPECT_EQ(platform.Events, expected);
}

TEST_F(ArgumentCheckTest, AcceptedRunPrintsTheBannerOnceFromTheUsageHead) {
  const RunResult result = Run({"rom.bin", "/q"}, false);
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(platform.Output, ReadGoldenFile(kUefi ? "banner_norda_uefi.txt" : "banner_norda_linux.txt") +
                                 ReadGoldenFile("process_completed.txt"));
}

TEST(ArgListCompare, CaseSensitiveComparisons) {
  EXPECT_EQ(ArgLength(nullptr), 0u);
  EXPECT_EQ(ArgLength("/cmd:{OAID:123456:12345678}"), 27u);
  EXPECT_EQ(ArgCompareN("OAID:x", "OAID:y", 5), 0);
  EXPECT_NE(ArgCompareN("oaid:", "OAID:", 5), 0);
  EXPECT_EQ(ArgCompareN("abc", "xyz", 0), 0);
  EXPECT_LT(ArgCompareN("ab", "abc", 3), 0);  // stops at the shorter text's end
  EXPECT_EQ(ArgCompare("/q", "/q"), 0);
  EXPECT_NE(ArgCompare("/q", "/Q"), 0);
}

}  // namespace
