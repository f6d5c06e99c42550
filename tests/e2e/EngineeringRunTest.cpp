// The engineering words and the power words through the simulated program:
// a manufacturing-mode machine whose firmware hands out the opening word,
// the words reaching the items through a configured program's built-in
// command line. Every reset the run asks for is only recorded by the
// machine, after the flash log and the flash disable of the run's end.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ImageRunTest.h"

namespace KIV_TEST_FILE {

const std::string kShapeWords = "--rom-size 2097152";
const std::string kSystemWords = kShapeWords + " --seed 1 --holes 0x000F";
const std::string kFileWords = kShapeWords + " --seed 9 --holes 0x001E";
// The firmware's keyed string 6: the opening word of the engineering words.
const std::string kOpeningWord = "/ENG-";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Index of the first (or last) trace line that begins with prefix; -1 when
// there is none.
long FirstLine(const std::vector<std::string>& lines, const std::string& prefix) {
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].rfind(prefix, 0) == 0) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

long LastLine(const std::vector<std::string>& lines, const std::string& prefix) {
  for (size_t i = lines.size(); i > 0; i--) {
    if (lines[i - 1].rfind(prefix, 0) == 0) {
      return static_cast<long>(i - 1);
    }
  }
  return -1;
}

std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) == 0) {
      found.push_back(line);
    }
  }
  return found;
}

std::string HexUpper(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%X", value);
  return text;
}

// True when a line among the count lines before (negative count) or after
// line at is text.
bool LineNear(const std::vector<std::string>& lines, long at, long count, const std::string& text) {
  for (long step = 1; step <= (count < 0 ? -count : count); step++) {
    const long i = at + (count < 0 ? -step : step);
    if (i >= 0 && static_cast<size_t>(i) < lines.size() && lines[i] == text) {
      return true;
    }
  }
  return false;
}

class EngineeringRunTest : public ImageRunTest {
 protected:
  // The machine in manufacturing mode, its firmware handing out the opening
  // word (none: outside manufacturing mode).
  void MakeEngineeringMachine(bool keyed = true, std::vector<std::string> machineWords = {},
                              const std::string& systemWords = kSystemWords) {
    ASSERT_NO_FATAL_FAILURE(MakeMachine(systemWords, std::move(machineWords)));
    if (keyed) {
      ASSERT_TRUE(SetFirmwareSetting(Machine, "keyed-string", "6 " + kOpeningWord));
    }
  }

  // The machine's resets, in order: what it would have done at the end.
  std::vector<std::string> Resets() const {
    std::vector<std::string> resets;
    for (const std::string& line : Trace()) {
      if (line == "reboot" || line == "power-off" || line.rfind("reset-control ", 0) == 0) {
        resets.push_back(line);
      }
    }
    return resets;
  }

  // A reset comes after everything else the run asked of the firmware: the
  // flash log of the run's end and the flash disable.
  void ExpectResetLast(const std::string& reset) const {
    const std::vector<std::string> lines = Trace();
    const long at = FirstLine(lines, reset);
    ASSERT_GE(at, 0) << reset;
    EXPECT_GT(at, LastLine(lines, "hxpr type 0x73 ")) << "the flash log goes first";
    EXPECT_GT(at, LastLine(lines, "flash disable")) << "flash access goes back first";
    EXPECT_GT(at, LastLine(lines, "smi port=")) << "no request after the reset";
  }
};

TEST_F(EngineeringRunTest, PresetWritesTheResetControlRegisterAtTheEnd) {
  const struct {
    const char* Value;
    const char* Line;
    const char* Reset;  // null: nothing written
  } cases[] = {
      {"4", "0x4 Soft Reset.\n", "reset-control 0x4"},
      {"6", "0x6 Hard Reset.\n", "reset-control 0x6"},
      {"E", "0xE Global Reset.\n", "reset-control 0xe"},  // the rest of the word is taken in lower case
      // A value past a byte is not cut down to one that resets.
      {"104", "Please enter a valid value. \"0x4, 0x6, 0xe\"\n", nullptr},
  };
  const Bytes file = BuildRomFromWords(kFileWords).Data;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    ASSERT_NO_FATAL_FAILURE(MakeEngineeringMachine());
    const ChildResult result = RunWith(kOpeningWord + "PRESET:" + c.Value, file);
    EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
    EXPECT_TRUE(Contains(result.Stdout, c.Line)) << result.Stdout;
    if (c.Reset == nullptr) {
      EXPECT_TRUE(Resets().empty());
    } else {
      EXPECT_EQ(Resets(), std::vector<std::string>{c.Reset});
      ExpectResetLast(c.Reset);
    }
  }
}

TEST_F(EngineeringRunTest, WordsNeedTheFirmwaresOpeningWord) {
  const Bytes file = BuildRomFromWords(kFileWords).Data;
  ASSERT_NO_FATAL_FAILURE(MakeEngineeringMachine(false));
  const ChildResult plain = RunWith(kOpeningWord + "preset:e", file);
  EXPECT_EQ(plain.ExitStatus, 1) << plain.Stdout;
  EXPECT_TRUE(Contains(plain.Stdout, "Unknown command or option : " + kOpeningWord + "preset:e\n")) << plain.Stdout;
  EXPECT_TRUE(Resets().empty());
}

TEST_F(EngineeringRunTest, RestartWordAsksForARebootAtTheEnd) {
  ASSERT_NO_FATAL_FAILURE(MakeEngineeringMachine());
  const ChildResult result = RunWith(kOpeningWord + "s24", BuildRomFromWords(kFileWords).Data);
  EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
  EXPECT_EQ(Resets(), std::vector<std::string>{"reboot"});
  ExpectResetLast("reboot");
}

TEST_F(EngineeringRunTest, InfoDumpsArgumentsBlocksAndHoles) {
  ASSERT_NO_FATAL_FAILURE(MakeEngineeringMachine());
  const RomImage file = BuildRomFromWords(kFileWords);
  const ChildResult result = RunWith(kOpeningWord + "info", file.Data);
  EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
  const std::string rule = "====================================================================\n";
  const std::string& out = result.Stdout;
  EXPECT_TRUE(
      Contains(out, rule + "Develop Version : 5.13.00.2101.RC01\n" + rule + "gSmiPort: 0xb2\nHxpr_Ver = 0x210\n"))
      << out;
  EXPECT_TRUE(Contains(out, "ArgList[1].Argv = " + mDirectory + "/new.rom\n")) << out;
  EXPECT_TRUE(Contains(out, "ArgList[2].Argv = " + kOpeningWord + "info\n")) << out;
  for (size_t i = 0; i < mRows.size(); i++) {
    char line[128];
    snprintf(line, sizeof line, "[%04zu]BlockInfo.Type = %02x | StAddr = %08X | BlockSize = %08X\n", i, mRows[i].Type,
             mRows[i].StAddr, mRows[i].BlockSize);
    ASSERT_TRUE(Contains(out, line)) << line << out;
  }
  EXPECT_TRUE(Contains(out, "System RomHole = " + std::to_string(mSystem.Holes.size()) +
                                ", RomFile RomHole = " + std::to_string(file.Holes.size()) + "\n"))
      << out;
  for (size_t i = 0; i < mSystem.Holes.size(); i++) {
    const std::string n = std::to_string(i);
    EXPECT_TRUE(Contains(out, "QEL_SysRHRECList[" + n + "].RomOffset = " + HexUpper(mSystem.Holes[i].Offset) + "\n"))
        << out;
  }
  EXPECT_TRUE(Contains(out, "System SLP2.0 Rom Hole GUID : ")) << out;
  EXPECT_TRUE(Contains(out, "Rom File SLP2.0 Rom Hole GUID : ")) << out;
}

TEST_F(EngineeringRunTest, EraseWordErasesWithoutWriting) {
  ASSERT_NO_FATAL_FAILURE(MakeEngineeringMachine());
  const ChildResult result = RunWith("/p " + kOpeningWord + "er", BuildRomFromWords(kFileWords).Data);
  EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
  EXPECT_TRUE(Contains(result.Stdout, " EGM Erase Enable.\n")) << result.Stdout;
  const std::vector<std::string> lines = Trace();
  EXPECT_FALSE(LinesStartingWith(lines, "flash erase ").empty());
  EXPECT_TRUE(LinesStartingWith(lines, "flash write ").empty());
  const Bytes flash = Flash();
  size_t erasedMain = 0;
  for (const BlockInfo& row : mRows) {
    if (row.Type != 1) {
      continue;
    }
    const auto begin = flash.begin() + row.StAddr;
    erasedMain += std::all_of(begin, begin + row.BlockSize, [](uint8_t b) { return b == 0xFF; }) ? 1 : 0;
  }
  EXPECT_GT(erasedMain, 0u);
}

TEST_F(EngineeringRunTest, SetMethodDelaysWaitAroundTheCommit) {
  const struct {
    const char* Value;
    bool Waits;
  } cases[] = {
      {"5:20", true},
      {"7", false},  // no colon: no delays
      {"-1:20", false},
      {"5:99999999999", false},  // past what a wait counts: refused, never wrapped
  };
  const Bytes file = BuildRomFromWords(kFileWords + " --signed").Data;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    ASSERT_NO_FATAL_FAILURE(MakeEngineeringMachine(true, {"--secure-flash", "4,4"}));
    const ChildResult result = RunWith("/p " + kOpeningWord + "sfmdt:" + c.Value, file);
    EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
    const std::vector<std::string> lines = Trace();
    long commit = -1;
    for (size_t i = 0; i < lines.size() && commit < 0; i++) {
      commit = Contains(lines[i], "set method op-type") ? static_cast<long>(i) : -1;
    }
    ASSERT_GE(commit, 0);
    EXPECT_EQ(Contains(result.Stdout,
                       "[EGM_SFMDT] Secure Flash SetMethod SMI Before Delay Time:5...\n"
                       "[EGM_SFMDT] Secure Flash SetMethod SMI After Delay Time:20...\n"),
              c.Waits)
        << result.Stdout;
    EXPECT_EQ(LineNear(lines, commit, -4, "sleep 50000 us"), c.Waits);
    EXPECT_EQ(LineNear(lines, commit, 2, "sleep 200000 us"), c.Waits);
  }
}

// The QZ query asks for the QZ block table and the Sorrel capability, and
// for the whole-flash capability only when the Sorrel one is not there; the
// answers are printed, and none of them stops the run.
TEST_F(EngineeringRunTest, QzInfoQueriesTheQzFirmware) {
  const struct {
    const char* Name;
    std::vector<std::string> MachineWords;
    std::vector<std::string> Requests;  // what the word adds to the run's QZ requests
    std::string Printed;
  } cases[] = {
      {"no QZ firmware",
       {},
       {"hxpr type 0x55 sub 9: status 0x0 (no QZ profile)", "hxpr type 0x55 sub 0: status 0x0 (no QZ profile)",
        "hxpr type 0x55 sub 3: status 0x0 (no QZ profile)"},
       "HXPR_QZR_Load\n!(((PHXPR_STRUCT_V2)gpIntrBuf)->dwRetuenStatus & HXPR_RS_SUPPORT)....1\n"
       "QZ_INFO_NO_SUPPORT....1\nHXPR_QZ Run Case 0\nHXPR_SWSMI_QZ eMFD_SRL_INIT\n"
       "HXPR_QZ_Sorrel_CheckSupport Fail\nHXPR_QZ Run Case 3\nHXPR_SWSMI_QZ eMFD_QZ_INIT\n"
       "HXPR_QZ_CheckSupport Fail\n"},
      {"QZ firmware",
       {"--qz-profile"},
       {"hxpr type 0x55 sub 9: status 0x1 (4 rows)",
        "hxpr type 0x55 sub 0: status 0x1 (QZ info, BIOS region 0x20000+0x200000)"},
       "- [DBG] QZ Total Block Count : 0x4\n"},
  };
  const Bytes file = BuildRomFromWords(kFileWords).Data;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::vector<std::string>> requests;
    std::string printed;
    for (const std::string& words : {std::string("/p"), "/p " + kOpeningWord + "qzinfo"}) {
      // A QZ machine's flash is the whole SPI image, not the system's ROM.
      std::vector<std::string> machineWords = c.MachineWords;
      machineWords.insert(machineWords.end(), {"--rom", kSystemWords});
      ASSERT_NO_FATAL_FAILURE(Remake(machineWords));
      ASSERT_TRUE(SetFirmwareSetting(Machine, "keyed-string", "6 " + kOpeningWord));
      const ChildResult result = RunWith(words, file);
      EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
      requests.push_back(LinesStartingWith(Trace(), "hxpr type 0x55 "));
      printed = result.Stdout;
    }
    // The run's own requests stay; the word's come on top, in this order.
    std::vector<std::string> added = requests[1];
    for (const std::string& line : requests[0]) {
      const auto at = std::find(added.begin(), added.end(), line);
      ASSERT_NE(at, added.end()) << line;
      added.erase(at);
    }
    EXPECT_EQ(added, c.Requests);
    EXPECT_TRUE(Contains(printed, c.Printed)) << printed;
  }
}

// "npslp" lets the file's SLP holes replace the system's, which a run
// otherwise carries over into the new image.
TEST_F(EngineeringRunTest, NpslpWritesTheFilesSlpHoles) {
  const RomImage file = BuildRomFromWords(kFileWords);
  ASSERT_EQ(file.SlpHoles.size(), 2u);
  for (const bool npslp : {false, true}) {
    SCOPED_TRACE(npslp ? "npslp" : "plain");
    ASSERT_NO_FATAL_FAILURE(MakeEngineeringMachine());
    ASSERT_EQ(mSystem.SlpHoles.size(), 2u);
    const ChildResult result = RunWith(npslp ? "/p " + kOpeningWord + "npslp" : "/p", file.Data);
    EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
    const Bytes flash = Flash();
    for (size_t i = 0; i < file.SlpHoles.size(); i++) {
      const RomHolePlace& hole = file.SlpHoles[i];
      const RomHolePlace& kept = mSystem.SlpHoles[i];
      ASSERT_EQ(hole.Size, kept.Size);
      const Bytes written(flash.begin() + hole.Offset, flash.begin() + hole.Offset + hole.Size);
      const Bytes fromFile(file.Data.begin() + hole.Offset, file.Data.begin() + hole.Offset + hole.Size);
      const Bytes fromSystem(mSystem.Data.begin() + kept.Offset, mSystem.Data.begin() + kept.Offset + kept.Size);
      ASSERT_NE(fromFile, fromSystem);
      EXPECT_EQ(written, npslp ? fromFile : fromSystem) << "SLP hole " << i;
    }
  }
}

// "jvc" and "2x2" are taken and change nothing of the run: on a
// two-plus-two platform, whose runtime regions cannot be flashed, "2x2"
// (whose item clears that mark when it registers, before the platform is
// looked at) leaves the platform's mode as it is.
TEST_F(EngineeringRunTest, JvcAndTwoByTwoChangeNothingOfTheRun) {
  const struct {
    const char* SubKey;
    std::vector<std::string> MachineWords;
    const char* Printed;
  } cases[] = {
      {"jvc", {}, " - FFS Checksums .................... Pass\n"},
      {"JVC", {}, " - FFS Checksums .................... Pass\n"},
      {"2x2", {"--bimc"}, " 2X2 Mode Enable.\n"},
  };
  const Bytes file = BuildRomFromWords(kFileWords).Data;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.SubKey);
    std::vector<Bytes> flashes;
    std::vector<std::string> outputs;
    for (const std::string& words : {std::string("/p"), "/p " + kOpeningWord + c.SubKey}) {
      ASSERT_NO_FATAL_FAILURE(MakeEngineeringMachine(true, c.MachineWords));
      const ChildResult result = RunWith(words, file);
      EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
      EXPECT_TRUE(Contains(result.Stdout, c.Printed)) << result.Stdout;
      flashes.push_back(Flash());
      outputs.push_back(result.Stdout);
    }
    EXPECT_EQ(flashes[0], flashes[1]);
    EXPECT_EQ(outputs[0], outputs[1]);
  }
}

TEST_F(EngineeringRunTest, PowerWordsActAfterTheLastFlashRequest) {
  const struct {
    const char* Words;
    std::vector<std::string> Resets;
  } cases[] = {
      {"/p /REBOOT", {"reboot"}},
      {"/p /shutdown", {"power-off"}},
      // Both: the first action asks for its reset, the second is dropped.
      {"/p /REBOOT /SHUTDOWN", {"reboot"}},
  };
  const Bytes file = BuildRomFromWords(kFileWords).Data;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Words);
    ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords));
    const ChildResult result = RunWith(c.Words, file);
    EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
    EXPECT_EQ(Resets(), c.Resets);
    const std::vector<std::string> lines = Trace();
    ASSERT_GE(LastLine(lines, "flash write "), 0);
    EXPECT_GT(FirstLine(lines, c.Resets[0]), LastLine(lines, "flash write "));
    ExpectResetLast(c.Resets[0]);
  }
}

// A run that fails before the end item never gets to its exit actions.
TEST_F(EngineeringRunTest, FailedRunNeverResets) {
  ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords));
  const ChildResult result = RunWith("/p /REBOOT", BuildRomFromWords(kFileWords + " --fault wrong-size").Data);
  EXPECT_EQ(result.ExitStatus, 3) << result.Stdout;
  EXPECT_TRUE(Resets().empty());
}

}  // namespace KIV_TEST_FILE
