// The option items in the simulated program: the firmware's keyed option
// words whose numbers the run takes or refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimulatedMachine.h"
#include "TestFiles.h"

namespace KIV_TEST_FILE {

const std::string kPausePrompt = ReadGoldenFile("pause_prompt.txt");

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

using OptionItemsRunTest = SimulatedMachineTest;

// The argument check admits the delay word only as the first word, where
// the default region words take it as the ROM file too, whether the delay
// item took it or not: every run below goes on to open that file, which
// does not exist. Only a word the delay item took sets the delay. The delay
// item's own answers are tested in process.
TEST_F(OptionItemsRunTest, SmiDelayWordNeedsTheFirmwareNameAndAUsableNumber) {
  const struct {
    const char* Name;
    const char* Keyed;  // the firmware's keyed string, null: none
    const char* Word;
    bool Taken;
  } cases[] = {
      {"taken", "4 /smidelay:", "/smidelay:25", true},
      {"no firmware name", nullptr, "/smidelay:25", false},
      {"firmware name too short", "4 /smi", "/smidelay:25", false},
      {"junk after the number", "4 /smidelay:", "/smidelay:25ms", false},
      {"negative", "4 /smidelay:", "/smidelay:-1", false},
      {"too large", "4 /smidelay:", "/smidelay:4294967321", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(Remake({}));
    if (c.Keyed != nullptr) {
      ASSERT_TRUE(SetFirmwareSetting(Machine, "keyed-string", c.Keyed));
    }
    const ChildResult result = Run({c.Word, "/jbc"});
    EXPECT_EQ(result.ExitStatus, 48);
    EXPECT_EQ(result.Stdout.find("Unknown command or option"), std::string::npos) << result.Stdout;
    EXPECT_EQ(result.Stdout.find(" SMI Delay Time : 25\n") != std::string::npos, c.Taken) << result.Stdout;
    EXPECT_TRUE(EndsWith(result.Stdout, "30 - Error: Unable to open specified file.\n" + kPausePrompt))
        << result.Stdout;
  }
}

}  // namespace
