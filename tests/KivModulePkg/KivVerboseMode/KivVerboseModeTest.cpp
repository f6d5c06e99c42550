// The verbose log: its options, its mask and sink, the log file's life, and
// the dump into the log.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ConsoleOutput.h"
#include "FakePlatform.h"
#include "ItemBehaviours.h"
#include "KivVerboseMode.h"
#include "ListElement.h"
#include "TestFiles.h"
#include "TextPatterns.h"
#include "VerboseLog.h"

namespace KIV_TEST_FILE {

class VerboseModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(directory_.Path().empty());
    dir_ = directory_.Path();
    table_ = kFakeOsServices;
    table_.GetFileKind = HostFileKind;
    InstallOsServices(&table_);
  }
  void TearDown() override { ResetCoreState(); }

  // Runs the hook's work over the words (the program name is added) as for
  // words the argument check takes; returns the continue flag. What it wrote
  // to standard error goes to stderr_. Which words the check takes is the
  // argument check's test (ArgumentCheckTest).
  u8 Hook(const std::vector<std::string>& words, ArgumentForecast forecast = ArgumentForecast::Taken) {
    words_.assign(1, "MovraneTest");
    words_.insert(words_.end(), words.begin(), words.end());
    argv_.clear();
    for (std::string& word : words_) argv_.push_back(word.data());
    FreeArgList();
    BuildArgList(&gArgList, static_cast<int>(argv_.size()), argv_.data());
    u8 continueFlag = 0;
    stderr_ = CaptureStream(stderr, [&] { ReadLogWords(&gArgList, forecast, &continueFlag); });
    return continueFlag;
  }

  bool Consumed(u32 i) { return ListElement(&gArgList, i)->Consumed != 0; }

  TestDirectory directory_;
  std::string dir_;
  std::string stderr_;
  std::vector<std::string> words_;
  std::vector<char*> argv_;
  OsServiceTable table_{};
  FakePlatform platform;
  FakePlatformScope scope{&platform};
};

TEST_F(VerboseModeTest, LevelOptionSetsTheMaskWithLevelOneKept) {
  struct Row {
    const char* Word;
    u32 Mask;
    const char* Logged;
  } rows[] = {
      {"/loglvl:6", 7, "Set log level 00000006\n"},
      {"/LOGLVL:0", 1, "Set log level 00000000\n"},
      {"/loglvl:1A", 0x1B, "Set log level 0000001A\n"},
      {"/loglvl:", 1, "Set log level 00000000\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Word);
    ResetLog();
    EXPECT_EQ(Hook({row.Word}), 1);
    EXPECT_EQ(GetLogMask(), row.Mask);
    EXPECT_TRUE(Consumed(1));
    EXPECT_TRUE(MatchesPattern(stderr_, "\\[KivVerboseMode\\.cpp\\(\\d+\\)\\] " + std::string(row.Logged))) << stderr_;
    EXPECT_EQ(GetExitHook(EXIT_SLOT_LOG_FILE), CloseLogFile);
  }
  EXPECT_EQ(platform.Output, "");
}

TEST_F(VerboseModeTest, BadLevelStopsTheRunAsAFailureUnlessAValidOneFollows) {
  gStatus = KIV_SUCCESS;
  EXPECT_EQ(Hook({"/loglvl:zz"}), 0);
  EXPECT_EQ(platform.Output, "Fail to enable log mode.\n");
  EXPECT_EQ(gStatus, 1);
  EXPECT_EQ(GetLogMask(), 1u);
  EXPECT_NE(stderr_.find("Set log level 00000001\n"), std::string::npos);

  gStatus = KIV_SUCCESS;
  platform.Output.clear();
  EXPECT_EQ(Hook({"/logfile:" + dir_ + "/no/such/dir/log.txt", "/loglvl:2"}), 1);
  EXPECT_EQ(platform.Output, "");
  EXPECT_EQ(gStatus, 0);
  EXPECT_EQ(GetLogMask(), 3u);
  EXPECT_NE(stderr_.find("Set log output file  \n"), std::string::npos) << stderr_;
}

TEST_F(VerboseModeTest, OtherWordsAreLeftAndPlainLogChangesNothing) {
  EXPECT_EQ(Hook({"rom.bin", "/log", "/q", "/lo"}), 1);
  EXPECT_FALSE(Consumed(1));
  EXPECT_TRUE(Consumed(2));
  EXPECT_FALSE(Consumed(3));
  EXPECT_FALSE(Consumed(4));
  EXPECT_EQ(GetLogMask(), 1u);
  EXPECT_EQ(stderr_, "");
}

TEST_F(VerboseModeTest, FirstArgumentNamingAFileIsNotALogOption) {
  // No file under "/log..." can be made here: the platform's answer decides.
  table_.GetFileKind = [](const char* path) -> u8 {
    return std::string(path) == "/logs/x.rom" ? FILE_KIND_REGULAR : FILE_KIND_MISSING;
  };
  EXPECT_EQ(Hook({"/logs/x.rom", "/loglvl:2"}), 1);
  EXPECT_FALSE(Consumed(1));
  EXPECT_TRUE(Consumed(2));
  // Only the first argument can be the file.
  EXPECT_EQ(Hook({"rom.bin", "/logs/x.rom"}), 1);
  EXPECT_TRUE(Consumed(2));
  // The same word is an option when it names no file.
  EXPECT_EQ(Hook({"/logs/y.rom"}), 1);
  EXPECT_TRUE(Consumed(1));
}

TEST_F(VerboseModeTest, LogFileReceivesTheLogAndIsClosedAtExit) {
  const std::string first = dir_ + "/first.log";
  const std::string second = dir_ + "/second.log";
  ASSERT_EQ(system(("echo old > '" + first + "'").c_str()), 0);
  EXPECT_EQ(Hook({"/logfile:" + first, "/logfile:" + second, "/loglvl:4"}), 1);
  // Both are created (and truncated); the second is the log file.
  EXPECT_EQ(ReadFileText(first), "");
  LogAtLevel(4, "level %d\n", 4);
  LogAtLevel(2, "not in the mask\n");
  EXPECT_EQ(ReadFileText(second), "level 4\n");
  const std::string confirmations = "\\[KivVerboseMode\\.cpp\\(\\d+\\)\\] Set log output file " + first +
                                    "\n"
                                    "\\[KivVerboseMode\\.cpp\\(\\d+\\)\\] Set log output file " +
                                    second +
                                    "\n"
                                    "\\[KivVerboseMode\\.cpp\\(\\d+\\)\\] Set log level 00000004\n";
  EXPECT_TRUE(MatchesPattern(stderr_, confirmations)) << stderr_;

  GetExitHook(EXIT_SLOT_LOG_FILE)();
  // After the close the log goes to standard error again.
  EXPECT_EQ(CaptureStream(stderr, [] { LogAtLevel(4, "after\n"); }), "after\n");
  EXPECT_EQ(ReadFileText(second), "level 4\n");
  CloseLogFile();  // a second close does nothing
}

TEST_F(VerboseModeTest, LogFileThatCannotBeCreatedStopsTheRun) {
  gStatus = KIV_SUCCESS;
  EXPECT_EQ(Hook({"/logfile:" + dir_}), 0);  // a directory
  EXPECT_EQ(platform.Output, "Fail to enable log mode.\n");
  EXPECT_EQ(gStatus, 1);
}

// The platform opens the log file and is told which file it must not be:
// the first word when it names a file.
TEST_F(VerboseModeTest, PlatformOpensTheLogKnowingTheRomFile) {
  static std::vector<std::string> asked;
  asked.clear();
  table_.CreateLogFile = [](const char* path, const char* protectedPath) -> FILE* {
    asked.push_back(std::string(path) + " | " + (protectedPath != nullptr ? protectedPath : "(none)"));
    return nullptr;
  };
  const std::string rom = dir_ + "/bios.rom";
  ASSERT_EQ(system(("echo image > '" + rom + "'").c_str()), 0);
  const std::string log = dir_ + "/x.log";
  const struct {
    std::vector<std::string> Words;
    std::string Asked;
  } cases[] = {
      {{rom, "/logfile:" + log}, log + " | " + rom},
      {{"/logfile:" + log, rom}, log + " | (none)"},  // only the first word is the file
      {{dir_ + "/none.rom", "/logfile:" + log}, log + " | (none)"},
      {{dir_, "/logfile:" + log}, log + " | (none)"},  // a directory is no ROM file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Words[0]);
    asked.clear();
    platform.Output.clear();
    EXPECT_EQ(Hook(c.Words), 0);
    EXPECT_EQ(asked, std::vector<std::string>{c.Asked});
    EXPECT_EQ(platform.Output, "Fail to enable log mode.\n");
  }
}

// A platform that cannot tell files apart still refuses the ROM file's own
// path text, before anything is truncated.
TEST_F(VerboseModeTest, WithoutThePlatformsOpenerTheRomPathIsRefused) {
  const std::string rom = dir_ + "/bios.rom";
  ASSERT_EQ(system(("echo image > '" + rom + "'").c_str()), 0);
  gStatus = KIV_SUCCESS;
  EXPECT_EQ(Hook({rom, "/logfile:" + rom}), 0);
  EXPECT_EQ(platform.Output, "Fail to enable log mode.\n");
  EXPECT_EQ(ReadFileText(rom), "image\n");
  EXPECT_FALSE(Consumed(1));
  EXPECT_TRUE(Consumed(2));
}

// A file the parse pass opens starts with what was logged before it: whole
// up to the held bound, then one line that says the rest went to standard
// error only.
TEST_F(VerboseModeTest, LogHeldForAFileOpenedByTheParsePassIsBounded) {
  const std::string path = dir_ + "/late.log";
  const std::string line(99, 'x');  // 100 bytes with its end of line
  EXPECT_EQ(Hook({"/logfile:" + path}, ArgumentForecast::ByMode), 1);
  const std::string held = CaptureStream(stderr, [&] {
    for (int i = 0; i < 700; i++) LogAlways("%s\n", line.c_str());
  });
  EXPECT_EQ(held.size(), 70000u);  // standard error has all of it
  QueueItem item = {};
  EXPECT_EQ(kVerboseModeItem.Parse(&gArgList, &item), KIV_SUCCESS);
  LogAlways("after\n");
  CloseLogFile();
  std::string kept;
  for (int i = 0; i < 655; i++) kept += line + "\n";
  EXPECT_EQ(ReadFileText(path), kept +
                                    "[log cut: what was logged before this file opened, past the 65500 bytes above, "
                                    "went to standard error only]\nafter\n");
}

TEST_F(VerboseModeTest, HexDumpGoesToTheLogAndLeavesThePrinterAlone) {
  const std::string path = dir_ + "/dump.log";
  FILE* log = fopen(path.c_str(), "wb");
  ASSERT_NE(log, nullptr);
  ASSERT_TRUE(SetLogFile(log));
  const PrintFunction before = gPrint;
  const u8 bytes[5] = {0x30, 0x31, 0x00, 0x7F, 0x41};
  LogHexDump(4, bytes, sizeof bytes, true);  // level off: nothing
  SetLogMask(4);
  LogHexDump(4, bytes, sizeof bytes, true);
  EXPECT_EQ(gPrint, before);
  fclose(log);
  ResetLog();
  // The same text HexDump prints on the console.
  HexDump(bytes, sizeof bytes, true);
  EXPECT_EQ(ReadFileText(path), platform.Output);
  EXPECT_NE(platform.Output, "");
}

}  // namespace
