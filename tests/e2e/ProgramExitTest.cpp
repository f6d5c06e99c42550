// The Linux program as a user meets it: how a run ends, what it prints.
#include <gtest/gtest.h>

#include <string>

#include "ChildProcess.h"
#include "TestFiles.h"

namespace KIV_TEST_FILE {

const std::string kProgram = KIV_PROGRAM_PATH;
const std::string kOptionsLine = ReadGoldenFile("usage_options_line.txt");
const std::string kPausePrompt = ReadGoldenFile("pause_prompt.txt");

TEST(ProgramExit, NoArgumentShowsTheUsageScreenAndEndsWithZero) {
  const ChildResult result = RunChild(kProgram, {});
  EXPECT_EQ(result.ExitStatus, 0);
  EXPECT_NE(result.Stdout.find(kOptionsLine), std::string::npos);
  // No report line: the note's closing border, then the completion line.
  const std::string tail = "+" + std::string(75, '-') + "+\n" + ReadGoldenFile("process_completed.txt");
  ASSERT_GE(result.Stdout.size(), tail.size());
  EXPECT_EQ(result.Stdout.substr(result.Stdout.size() - tail.size()), tail);
}

TEST(ProgramExit, UnknownWordEndsWithStatusOneWithoutWaitingAtEndOfInput) {
  // A file first: the default region words take it, not the unknown word.
  const ChildResult result = RunChild(kProgram, {"rom.bin", "/zz"});
  EXPECT_EQ(result.ExitStatus, 1);
  const std::string tail = "Unknown command or option : /zz\n1 - Error: Unknown command.\n" + kPausePrompt;
  ASSERT_GE(result.Stdout.size(), tail.size()) << result.Stdout;
  EXPECT_EQ(result.Stdout.substr(result.Stdout.size() - tail.size()), tail);
}

TEST(ProgramExit, PausePromptTakesOneKey) {
  const ChildResult result = RunChild(kProgram, {"rom.bin", "/zz"}, {.Stdin = "xy"});
  EXPECT_EQ(result.ExitStatus, 1);
  EXPECT_NE(result.Stdout.find(kPausePrompt), std::string::npos);
}

TEST(ProgramExit, UnprivilegedUserIsRefusedWithStatus233) {
  const ChildResult result = RunChild(kProgram, {"/zz"}, {.DropRoot = true});
  EXPECT_EQ(result.ExitStatus, 45289 & 0xFF);
  EXPECT_EQ(result.Stdout, ReadGoldenFile("root_refusal.txt"));
  EXPECT_EQ(result.Stderr, "");
}

}  // namespace
