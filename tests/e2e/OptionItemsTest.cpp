// The option items in the simulated program: the firmware's keyed option
// words whose numbers the run takes or refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimulatedMachine.h"
#include "TestFiles.h"

namespace {

const std::string kPausePrompt = ReadGoldenFile("pause_prompt.txt");
const std::string kUnknownReport = "1 - Error: Unknown command.\n";

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

using OptionItemsRunTest = SimulatedMachineTest;

// Region options do not exist yet, so every run below ends at the first
// word no item took: the default "/p" once the delay word was taken.
TEST_F(OptionItemsRunTest, SmiDelayWordNeedsTheFirmwareNameAndAUsableNumber) {
  const struct {
    const char* Name;
    const char* Keyed;  // the firmware's keyed string, null: none
    const char* Word;
    const char* Unknown;
  } cases[] = {
      {"taken", "4 /smidelay:", "/smidelay:25", "/p"},
      {"no firmware name", nullptr, "/smidelay:25", "/smidelay:25"},
      {"firmware name too short", "4 /smi", "/smidelay:25", "/smidelay:25"},
      {"junk after the number", "4 /smidelay:", "/smidelay:25ms", "/smidelay:25ms"},
      {"negative", "4 /smidelay:", "/smidelay:-1", "/smidelay:-1"},
      {"too large", "4 /smidelay:", "/smidelay:4294967321", "/smidelay:4294967321"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(Remake({}));
    if (c.Keyed != nullptr) {
      ASSERT_TRUE(SetFirmwareSetting(Machine, "keyed-string", c.Keyed));
    }
    const ChildResult result = Run({c.Word, "/jbc"});
    EXPECT_EQ(result.ExitStatus, 1);
    EXPECT_TRUE(EndsWith(result.Stdout, std::string("Unknown command or option : ") + c.Unknown + "\n" +
                                            kUnknownReport + kPausePrompt))
        << result.Stdout;
  }
}

}  // namespace
