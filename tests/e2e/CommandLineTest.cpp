// The Linux program's command line as a user meets it: the screens it
// prints, the words it refuses, the log file it writes.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestFiles.h"

namespace KIV_TEST_FILE {

const std::string kProgram = KIV_PROGRAM_PATH;
const std::string kPausePrompt = ReadGoldenFile("pause_prompt.txt");
const std::string kUnknownReport = "1 - Error: Unknown command.\n";

// The banner and the usage screen of this build.
std::string UsageScreen() {
  const std::string program = sizeof(void*) == 8 ? "MovraneLnx64" : "MovraneLnx32";
  return ReadGoldenFile("banner_norda_linux.txt") + ReadGoldenFile("usage_capsule_" + program + ".txt") +
         ReadGoldenFile("usage_options_line.txt") + ReadGoldenFile("usage_driver_options_linux.txt") +
         ReadGoldenFile("usage_items_kovu.txt") + ReadGoldenFile("usage_note.txt");
}

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(directory_.Path().empty());
    dir_ = directory_.Path();
  }

  TestDirectory directory_;
  std::string dir_;
};

TEST_F(CommandLineTest, RefusedWordAfterTheFileShowsBannerUsageAndEndsWithOne) {
  const ChildResult result = RunChild(kProgram, {"rom.bin", "/p"});
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_EQ(result.Stdout, UsageScreen() + "Unknown command or option : /p\n" + kUnknownReport + kPausePrompt);
}

TEST_F(CommandLineTest, KeyTogetherWithKeyDeletionIsInvalidUsageAndEndsWithOne) {
  const ChildResult result = RunChild(kProgram, {"/a:key.bin", "/oad"});
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_EQ(result.Stdout, UsageScreen() + "ERROR : Invalid Usage\n" + kUnknownReport + kPausePrompt);
}

TEST_F(CommandLineTest, QuietRefusalDoesNotWait) {
  const ChildResult result = RunChild(kProgram, {"rom.bin", "/q", "/p"});
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_EQ(result.Stdout, UsageScreen() + "Unknown command or option : /p\n" + kUnknownReport);
}

// The Linux programs take no log word: as the first word the check ends the
// run with "ERROR : Invalid Usage", after the file with "Unknown command or
// option", status 1 each. The run refuses it before it touches any file: the
// file it names (the ROM file, a shared log) keeps its bytes, none is made,
// nothing waits for a pipe's reader, nothing is cut or made through a link.
TEST_F(CommandLineTest, RefusedLogWordTouchesNoFile) {
  const std::string rom = dir_ + "/bios.rom";
  const std::string shared = dir_ + "/fleet.log";
  const std::string outside = dir_ + "/outside.txt";
  const std::string romLink = dir_ + "/bios-link.rom";
  const std::string fifo = dir_ + "/pipe";
  const std::string link = dir_ + "/link.log";
  const std::string dangling = dir_ + "/dangling.log";
  const std::string danglingTarget = dir_ + "/made-through-link.txt";
  const std::string fresh = dir_ + "/fresh.log";
  ASSERT_EQ(
      system(("echo image > '" + rom + "' && echo precious > '" + outside + "' && echo earlier runs > '" + shared + "'")
                 .c_str()),
      0);
  ASSERT_EQ(::link(rom.c_str(), romLink.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  ASSERT_EQ(symlink(danglingTarget.c_str(), dangling.c_str()), 0);
  const struct {
    const char* Name;
    std::vector<std::string> Words;
    std::string Refusal;  // the line above the report
  } cases[] = {
      {"the ROM file, first", {"/logfile:" + rom}, "ERROR : Invalid Usage\n"},
      {"the ROM file, after the file", {rom, "/logfile:" + rom}, "Unknown command or option : /logfile:" + rom + "\n"},
      {"a shared log, first", {"/logfile:" + shared, "/loglvl:2"}, "ERROR : Invalid Usage\n"},
      {"a shared log, after the file",
       {rom, "/logfile:" + shared},
       "Unknown command or option : /logfile:" + shared + "\n"},
      {"a new file", {"/logfile:" + fresh}, "ERROR : Invalid Usage\n"},
      {"a folder that is not there", {"/logfile:" + dir_ + "/no/such/dir/x.log"}, "ERROR : Invalid Usage\n"},
      {"a pipe", {"/logfile:" + fifo}, "ERROR : Invalid Usage\n"},
      {"a link to a file", {"/logfile:" + link}, "ERROR : Invalid Usage\n"},
      {"a link to nothing", {"/logfile:" + dangling}, "ERROR : Invalid Usage\n"},
      {"the ROM file by another name",
       {rom, "/logfile:" + dir_ + "/./bios.rom"},
       "Unknown command or option : /logfile:" + dir_ + "/./bios.rom\n"},
      {"a hard link to the ROM file",
       {rom, "/logfile:" + romLink},
       "Unknown command or option : /logfile:" + romLink + "\n"},
  };
  ChildOptions options;
  options.TimeoutSeconds = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const ChildResult result = RunChild(kProgram, c.Words, options);
    EXPECT_EQ(result.ExitStatus, 1);
    EXPECT_EQ(result.Stdout, UsageScreen() + c.Refusal + kUnknownReport + kPausePrompt);
    EXPECT_EQ(result.Stderr.find("Set log output file"), std::string::npos) << result.Stderr;
    EXPECT_EQ(ReadFileText(rom), "image\n");
    EXPECT_EQ(ReadFileText(shared), "earlier runs\n");
    EXPECT_EQ(ReadFileText(outside), "precious\n");
    EXPECT_FALSE(PathExists(fresh));
    EXPECT_FALSE(PathExists(danglingTarget));
  }
}

TEST_F(CommandLineTest, AbsolutePathAsFirstArgumentIsTheFile) {
  // The file is reached through a path that begins with "/p", as "/proc/...".
  // Taken for an option word, it would be removed as a default "/p" word
  // because "/k1" names a command; as the file it stays the first argument,
  // which the check item and "/k1" take. A file smaller than the flash is one
  // block file for non-critical run 1, which this machine's flash lacks.
  const std::string file = dir_ + "/bios.cap";
  ASSERT_EQ(system(("echo image > '" + file + "'").c_str()), 0);
  const std::string path = "/proc/self/root" + file;
  const ChildResult result = RunChild(kProgram, {path, "/k1"});
  EXPECT_EQ(result.ExitStatus, 19);
  const std::string tail = "13 - Error: Requested non-critical block not available in ROM file.\n" + kPausePrompt;
  ASSERT_GE(result.Stdout.size(), tail.size()) << result.Stdout;
  EXPECT_EQ(result.Stdout.substr(result.Stdout.size() - tail.size()), tail);

  // The same path naming nothing is an option word and goes: "/k1" is left
  // without its file, which is a usage error.
  const std::string missing = "/proc/self/root" + dir_ + "/none.cap";
  const ChildResult refused = RunChild(kProgram, {missing, "/k1"});
  EXPECT_EQ(refused.ExitStatus, 1);
  const std::string usage = UsageScreen() + kUnknownReport + kPausePrompt;
  ASSERT_GE(refused.Stdout.size(), usage.size()) << refused.Stdout;
  EXPECT_EQ(refused.Stdout.substr(refused.Stdout.size() - usage.size()), usage);
}

}  // namespace
