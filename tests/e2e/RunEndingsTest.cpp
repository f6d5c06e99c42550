// How a run ends, as the user's guide tells it: the report line, or only the
// firmware's own message, and the record the run leaves in the firmware's
// flash log, or none. Each case is a row a fleet script would be written
// from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImageRunTest.h"

namespace KIV_TEST_FILE {

const std::string kSystemWords = "--rom-size 2097152";
const std::string kFileWords = "--rom-size 2097152 --seed 7";

constexpr int kNoRecord = -1;

class RunEndingsTest : public ImageRunTest {
 protected:
  // The one record of the flash log, or "" when the run left none.
  std::string LogRecord() const {
    const std::vector<std::string> lines = ReadFileLines(Machine + "/flash-log.txt");
    EXPECT_LE(lines.size(), 1u);
    return lines.empty() ? std::string() : lines.front();
  }
};

TEST_F(RunEndingsTest, ReportLineAndFlashLogRecord) {
  const RomImage file = BuildRomFromWords(kFileWords);
  // The SMI after which the password prompt waits for its first key.
  ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords));
  ASSERT_TRUE(SetFirmwareSetting(Machine, "firmware-password", "secret"));
  ASSERT_EQ(RunWith("/p", file.Data, {}, "secret\n").ExitStatus, 0);
  size_t smi = 0;
  size_t beforeKey = 0;
  for (const std::string& line : Trace()) {
    smi += line.rfind("smi port=", 0) == 0 ? 1 : 0;
    beforeKey = beforeKey == 0 && line.rfind("key 0x", 0) == 0 ? smi : beforeKey;
  }
  ASSERT_NE(beforeKey, 0u);
  const struct {
    const char* Name;
    FirmwareSettings Settings;
    const char* BuiltIn;  // "": the plain program
    std::vector<std::string> Typed;
    std::string Input;  // standard input, then its end
    int Status;
    const char* Output;
    bool Reported;  // the status's report line is printed
    int LogCode;    // kNoRecord: no record
  } cases[] = {
      {"battery check refused",
       {{"ec-battery", "low"}},
       "/p",
       {},
       "",
       13,
       " - Battery too low for an EC update \nd - Error: BIOS Report Error.\n",
       true,
       13},
      {"/JBC skips the battery check",
       {{"ec-battery", "low"}},
       "/p",
       {"/JBC"},
       "",
       0,
       " Process completed.\n",
       false,
       0},
      {"/JBC does not skip the refusal on battery",
       {{"enable-refuse", "2"}},
       "/p",
       {"/JBC"},
       "",
       72,
       "48 - Error: Power cord not connected. Plug in power cord to flash.\n",
       true,
       72},
      {"firmware error with its own message",
       {{"hxpr-error", "0x00 Not now"}},
       "/p",
       {},
       "",
       13,
       " Not now \n",
       false,
       kNoRecord},
      {"firmware policy refusal with its own message",
       {{"romid-policy", "forbid"}},
       "/p",
       {},
       "",
       131,
       " - ROM ID check bypass is not allowed \n",
       false,
       131},
      {"password refused three times",
       {{"firmware-password", "secret"}},
       "/p",
       {},
       "one\ntwo\nthree\n",
       155,
       " - Invalid password \n",
       false,
       155},
      {"password prompt at the end of input",
       {{"firmware-password", "secret"}},
       "/p",
       {},
       "",
       155,
       " - Invalid password \n",
       false,
       155},
      // The report line below the prompt, where a script looks for it.
      {"stopped at the password prompt",
       {{"firmware-password", "secret"}, {"stop-signal", "15@" + std::to_string(beforeKey)}},
       "/p",
       {},
       "secret\n",
       12,
       " - Password: \nc - Error: BIOS update cancelled by user.\n",
       true,
       12},
      {"password on standard input",
       {{"firmware-password", "secret"}},
       "/p",
       {},
       "secret\n",
       0,
       " Process completed.\n",
       false,
       0},
      {"no KOVU module takes no /SSB: word",
       {{"kovu", "off"}},
       "/p /SSB:{fleet}",
       {},
       "",
       1,
       "Unknown command or option : /SSB:{fleet}\n",
       true,
       1},
      {"a KOVU module that does not handle the string",
       {{"kovu-send-string", "unhandled"}},
       "/p /SSB:{fleet}",
       {},
       "",
       58,
       "3a - Error: BIOS does not support KOVU Module.\n",
       true,
       58},
      {"typed word the argument check refuses",
       {},
       "",
       {"/p"},
       "",
       1,
       "Unknown command or option : /p\n",
       true,
       kNoRecord},
      {"log word after the file", {}, "", {"/log"}, "", 1, "Unknown command or option : /log\n", true, kNoRecord},
      {"log word from the built-in line", {}, "/p /log", {}, "", 1, "Unknown command or option : /log\n", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords));
    for (const auto& [key, value] : c.Settings) {
      ASSERT_TRUE(SetFirmwareSetting(Machine, key, value));
    }
    const ChildResult result = RunWith(c.BuiltIn, file.Data, c.Typed, c.Input);
    EXPECT_EQ(result.ExitStatus, c.Status) << result.Stdout;
    EXPECT_NE(result.Stdout.find(c.Output), std::string::npos) << result.Stdout;
    if (c.Status != 0) {
      EXPECT_EQ(result.Stdout.find(HexText(c.Status) + " - Error: ") != std::string::npos, c.Reported) << result.Stdout;
    }
    const std::string record = LogRecord();
    if (c.LogCode == kNoRecord) {
      EXPECT_EQ(record, "");
    } else {
      EXPECT_NE(record.find(" code " + std::to_string(c.LogCode) + " "), std::string::npos) << record;
    }
  }
}

}  // namespace KIV_TEST_FILE
