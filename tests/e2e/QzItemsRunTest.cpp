// The QZ items through the simulated program on machines with a QZ profile:
// the words come from the simulated firmware's tables, a region update puts
// the file's region bytes into the descriptor flash and nothing else, WRM
// sends its command mask, RXN refuses run-time words, and "/QZUL:" uploads a
// data file with its progress. Words the argument check does not admit on a
// typed line reach the items through a configured program's built-in
// command line.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ConfiguredPrograms.h"
#include "QzMachine.h"
#include "RomWords.h"
#include "SimulatedMachine.h"
#include "TestFiles.h"

namespace KIV_TEST_FILE {

constexpr char kWarning[] = " WARNING !!\n  System must power-off to have the changes which take effect!\n";
constexpr u32 kRomSize = 0x200000;

Bytes AsBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

size_t CountStarting(const std::vector<std::string>& lines, const std::string& start) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                           [&start](const std::string& line) { return line.rfind(start, 0) == 0; }));
}

bool AnyEndsWith(const std::vector<std::string>& lines, const std::string& end) {
  return std::any_of(lines.begin(), lines.end(), [&end](const std::string& line) {
    return line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0;
  });
}

class QzItemsRunTest : public SimulatedMachineTest {
 protected:
  // A QZ machine whose BIOS region holds the builder's image of the words,
  // with more firmware.conf lines.
  void MakeQzMachine(const std::vector<std::string>& lines = {}) {
    ASSERT_NO_FATAL_FAILURE(Remake({"--qz-profile", "--rom", mSystemWords}));
    std::string text = Read("/firmware.conf");
    for (const std::string& line : lines) {
      text += line + "\n";
    }
    ASSERT_TRUE(WriteMachineText(Machine, "/firmware.conf", text));
    mFlash = Flash();
  }

  std::string WriteFile(const std::string& name, const Bytes& bytes) {
    const std::string path = mDirectory + "/" + name;
    EXPECT_TRUE(WriteFileBytes(path, bytes.data(), bytes.size())) << path;
    return path;
  }

  // The program whose built-in command line is words (none: the plain one),
  // run with the typed words; input is what the keyboard gives.
  ChildResult RunWith(const std::string& builtIn, const std::vector<std::string>& typed,
                      const std::string& input = "") {
    std::string program = KIV_PROGRAM_PATH;
    if (!builtIn.empty()) {
      program = ConfiguredProgram(KIV_PROGRAM_PATH, builtIn);
    }
    ChildOptions options;
    options.Stdin = input;
    options.Environment.push_back("MOVRANE_SIM_MACHINE=" + Machine);
    return RunChild(program, typed, options);
  }

  Bytes Flash() const { return ReadFileData(Machine + "/flash.bin"); }

  std::vector<std::string> QzTrace() const {
    std::vector<std::string> lines;
    for (const std::string& line : Trace()) {
      if (line.rfind("hxpr type 0x55", 0) == 0) {
        lines.push_back(line);
      }
    }
    return lines;
  }

  void CheckCapsuleRun(const ChildResult& result, const Bytes& data, const std::string& command,
                       const std::string& setMethodEnd);

  std::string mSystemWords = "--rom-size " + std::to_string(kRomSize) + " --seed 1";
  Bytes mFlash;
};

// The region words are the block table's: "/GBE" updates the GbE region from
// the whole-flash file, and the descriptor, the QZ region and the BIOS
// region keep their bytes.
TEST_F(QzItemsRunTest, RegionWordUpdatesItsRegionInTheDescriptorFlash) {
  ASSERT_NO_FATAL_FAILURE(MakeQzMachine());
  const RomImage file = BuildRomFromWords("--rom-size " + std::to_string(kRomSize) + " --seed 9 --whole-flash");
  ASSERT_EQ(file.BiosOffset, kQzBiosRegionBase);
  ASSERT_NE(Bytes(file.Data.begin() + 0x1000, file.Data.begin() + 0x3000),
            Bytes(mFlash.begin() + 0x1000, mFlash.begin() + 0x3000));
  const ChildResult result = RunWith("/GBE", {WriteFile("whole.rom", file.Data)});
  ASSERT_EQ(result.ExitStatus, 0) << result.Stdout;
  EXPECT_NE(result.Stdout.find(" Loading The QZ Data To BIOS ........ Done"), std::string::npos) << result.Stdout;
  EXPECT_NE(result.Stdout.find(kWarning), std::string::npos) << result.Stdout;
  Bytes expected = mFlash;
  std::copy(file.Data.begin() + 0x1000, file.Data.begin() + 0x3000, expected.begin() + 0x1000);
  EXPECT_TRUE(Flash() == expected);
  const std::vector<std::string> qz = QzTrace();
  // The firmware answers busy twice, then writes on the last poll.
  EXPECT_TRUE(AnyEndsWith(qz, " region 2: written 0x1000+0x2000)"));
  EXPECT_FALSE(AnyEndsWith(qz, " region 3: written 0x3000+0x1d000)"));
  EXPECT_TRUE(Contains(qz, "hxpr type 0x55 sub 10: status 0x1 (command 0x1, 32 blocks)"));
  EXPECT_EQ(qz.back(), "hxpr type 0x55 sub 5: status 0x1 (close)");
}

// Two regions committed one after the other. A stop signal after the first
// commit waits for the last one (and the update's close): both regions are
// written, and the run ends with the status it has, saying that the stop
// came after the update was written. A power cut after the
// last commit leaves both written too; the end of the update then fails,
// and the report names what was written and what failed.
TEST_F(QzItemsRunTest, StopOrPowerCutAfterACommitReportsWhatWasWritten) {
  ASSERT_NO_FATAL_FAILURE(MakeQzMachine());
  const RomImage file = BuildRomFromWords("--rom-size " + std::to_string(kRomSize) + " --seed 9 --whole-flash");
  const std::string path = WriteFile("whole.rom", file.Data);
  ASSERT_EQ(RunWith("/GBE /QZR", {path}).ExitStatus, 0);
  // The SMIs whose commit was carried out.
  std::vector<size_t> written;
  size_t smi = 0;
  for (const std::string& line : Trace()) {
    smi += line.rfind("smi port=", 0) == 0 ? 1 : 0;
    written.push_back(line.find(": written 0x") != std::string::npos ? smi : 0);
  }
  written.erase(std::remove(written.begin(), written.end(), 0u), written.end());
  ASSERT_EQ(written.size(), 2u);
  Bytes expected = mFlash;
  std::copy(file.Data.begin() + 0x1000, file.Data.begin() + 0x20000, expected.begin() + 0x1000);
  const struct {
    const char* Name;
    std::string Setting;
    std::string Value;
    int Status;
    std::string Report;
  } cases[] = {
      {"stop after the first commit", "stop-signal", "2@" + std::to_string(written[0]), 0,
       std::string(kWarning) + " Stopped after the update was written.\n"},
      {"power cut after the last commit", "power-cut", std::to_string(written[1]), 193,
       " - Update success for GBE.\n - Update success for QZR.\n" + std::string(kWarning) +
           "c1 - Error: BIOS return error, when trying to re-flash QZ Firmware data.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(MakeQzMachine({c.Setting + " " + c.Value}));
    const ChildResult result = RunWith("/GBE /QZR", {path});
    EXPECT_EQ(result.ExitStatus, c.Status) << result.Stdout;
    EXPECT_NE(result.Stdout.find(c.Report), std::string::npos) << result.Stdout;
    EXPECT_TRUE(Flash() == expected);
  }
}

// A region word of a firmware whose table lacks the row is left to the
// parse pass, which refuses it; nothing is written.
TEST_F(QzItemsRunTest, WordOfNoRowIsRefused) {
  ASSERT_NO_FATAL_FAILURE(MakeQzMachine());
  const RomImage file = BuildRomFromWords("--rom-size " + std::to_string(kRomSize) + " --seed 9 --whole-flash");
  const ChildResult result = RunWith("/OPR", {WriteFile("whole.rom", file.Data)});
  EXPECT_NE(result.ExitStatus, 0) << result.Stdout;
  EXPECT_TRUE(Flash() == mFlash);
}

// WRM rows with codes send only the mask of the selected rows.
TEST_F(QzItemsRunTest, WrmSendsTheMaskOfTheSelectedRows) {
  ASSERT_NO_FATAL_FAILURE(
      MakeQzMachine({"qz-mode 4", "qz-info-version 45", "qz-wrm-row 16 0x0+0x0 WT1", "qz-wrm-row 33 0x0+0x0 WT2"}));
  const Bytes bios(mFlash.begin() + kQzBiosRegionBase, mFlash.end());
  const ChildResult result = RunWith("/WT2", {WriteFile("bios.rom", bios)});
  ASSERT_EQ(result.ExitStatus, 0) << result.Stdout;
  const std::string label = " Loading The WRM command to BIOS .... ";
  EXPECT_NE(result.Stdout.find(label + "\r" + label + "Done\n Ready to enter WRM T-1 stage.\n" + kWarning),
            std::string::npos)
      << result.Stdout;
  EXPECT_TRUE(Contains(QzTrace(), "hxpr type 0x55 sub 10: status 0x1 (command 0x18, mask 0x21)"));
  EXPECT_TRUE(Flash() == mFlash);
}

// RXN firmware: its words only with "/RECOVERY". Alone, "/QZ" or a region
// word ends the run with 202 and names itself. "/RECOVERY" itself is taken
// by no item of the Linux builds (the secure recovery item stays out of the
// queue), so the parse pass refuses it there.
TEST_F(QzItemsRunTest, RxnRefusals) {
  ASSERT_NO_FATAL_FAILURE(
      MakeQzMachine({"qz-mode 1", "qz-rxn-region 3 0x3000+0x1d000 RQZR", "qz-rxn-region 5 0x20000+0x200000 RBIO"}));
  const Bytes bios(mFlash.begin() + kQzBiosRegionBase, mFlash.end());
  const std::string file = WriteFile("bios.rom", bios);
  const struct {
    const char* BuiltIn;
    int Status;
    const char* Report;
  } cases[] = {
      {"/QZ", 202,
       "Can not supported run-time command or option : /QZ\nca - Error: The RXN QZ only supported "
       "recovery flash.\n"},
      {"/rqzr", 202,
       "Can not supported run-time command or option : /rqzr\nca - Error: The RXN QZ only supported "
       "recovery flash.\n"},
      {"/QZ /RECOVERY", 1, "Unknown command or option : /RECOVERY\n1 - Error: Unknown command.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.BuiltIn);
    const ChildResult result = RunWith(c.BuiltIn, {file});
    EXPECT_EQ(result.ExitStatus, c.Status) << result.Stdout;
    EXPECT_NE(result.Stdout.find(c.Report), std::string::npos) << result.Stdout;
    for (const std::string& line : QzTrace()) {
      EXPECT_EQ(line.find("sub 13: status 0x1 (recover"), std::string::npos) << line;
    }
    EXPECT_TRUE(Flash() == mFlash);
  }
}

// "/QZUL:" at run time: the file in chunks after a begin of its blocks, the
// progress of each chunk and the local update applied. A typed line of the
// word alone gets the default capsule words, which take it to the capsule
// items; the built-in line keeps it a run-time update. The typed word names
// no file: a ROM file there would have the main block updated beside.
TEST_F(QzItemsRunTest, QzulUploadsTheFileWithItsProgress) {
  ASSERT_NO_FATAL_FAILURE(MakeQzMachine());
  const std::string label = " Loading The QZ Local data to BIOS .. ";
  const struct {
    u32 Size;
    const char* Blocks;
    std::string Progress;
  } cases[] = {
      {0x2000, "2", label + "0x00000000 (50%) \r" + label + "0x00001000 (100%) \r"},
      {4097, "2", label + "0x00000000 (99%) \r" + label + "0x00001000 (199%) \r"},
      {100, "1", label + "0x00000000 (4096%) \r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    Bytes data(c.Size);
    for (u32 i = 0; i < c.Size; i++) {
      data[i] = static_cast<u8>(i * 13 + 1);
    }
    const ChildResult result =
        RunWith("/QZUL:" + WriteFile("local" + std::to_string(c.Size) + ".bin", data), {"no-rom-file"});
    ASSERT_EQ(result.ExitStatus, 0) << result.Stdout;
    EXPECT_NE(result.Stdout.find(c.Progress + label +
                                 "Done                \n - Update QZUL....\r"
                                 " - Update success for QZUL.\n" +
                                 kWarning),
              std::string::npos)
        << result.Stdout;
    const std::vector<std::string> qz = QzTrace();
    EXPECT_TRUE(Contains(qz, std::string("hxpr type 0x55 sub 10: status 0x1 (command 0x1, ") + c.Blocks + " blocks)"));
    EXPECT_TRUE(Contains(qz, "hxpr type 0x55 sub 10: status 0x1 (command 0x20)"));
    EXPECT_TRUE(Flash() == mFlash);
  }
}

// A built-in "/QZUL:" word ends the parse pass before the check item takes
// the typed ROM file, yet the file alone asks for the main block: that write
// runs the pre-flash checks all the same, and a file with a bad checksum and
// another firmware's id is refused before the flash is touched.
TEST_F(QzItemsRunTest, QzulWithATypedRomFileChecksTheFileBeforeTheMainBlock) {
  ASSERT_NO_FATAL_FAILURE(MakeQzMachine());
  Bytes data(0x1000, 0x5A);
  const std::string word = "/QZUL:" + WriteFile("local.bin", data);
  const RomImage bad = BuildRomFromWords("--rom-size " + std::to_string(kRomSize) +
                                         " --seed 9 --holes 0 --no-slp --fault file-data --fault firmware-id");
  const ChildResult result = RunWith(word, {WriteFile("bad.rom", bad.Data)});
  EXPECT_EQ(result.ExitStatus, 7) << result.Stdout;
  EXPECT_NE(result.Stdout.find(" - FFS Checksums .................... Fail\n"), std::string::npos) << result.Stdout;
  EXPECT_EQ(CountStarting(Trace(), "flash erase "), 0u);
  EXPECT_TRUE(Flash() == mFlash);
}

// The progress lines of a QZ upload of size bytes in 4 KiB chunks.
std::string QzUploadProgress(u32 size) {
  const std::string label = " Loading The QZ Local data to BIOS .. ";
  std::string text;
  char line[64];
  for (u32 offset = 0; offset < size; offset += 0x1000) {
    snprintf(line, sizeof line, "0x%08X (%u%%) \r", offset, static_cast<unsigned>(u64{offset + 0x1000} * 100 / size));
    text += label + line;
  }
  return text + label + "Done                \n";
}

constexpr char kPrompt[] = " System is going to reboot, are you ready? (Y/N)...";

// The default words of a plain program on a secure-flash machine with QZ
// regions: a whole-flash file whose BIOS region carries its signed header
// inside goes as a capsule, its BIOS region as the signed image and its QZ
// part as a QZ data capsule, committed once. The next start writes both.
TEST_F(QzItemsRunTest, DefaultRunSendsTheQzPartAsADataCapsule) {
  ASSERT_NO_FATAL_FAILURE(MakeQzMachine({"secure-flash 7 3"}));
  const RomImage file =
      BuildRomFromWords("--rom-size " + std::to_string(kRomSize) + " --seed 9 --whole-flash --embedded-signed");
  const Bytes qzPart(file.Data.begin(), file.Data.begin() + kQzBiosRegionBase);
  const ChildResult result = RunWith("", {WriteFile("whole.rom", file.Data)}, "y");
  // The QZ capsule's size is the session's, noted last.
  ASSERT_NO_FATAL_FAILURE(CheckCapsuleRun(result, qzPart, "command 0x5",
                                          "sections 0x3 size 0x20000, error 0 "
                                          "(pending capsule and QZ capsule))"));

  const ChildResult booted = RunChild(KIV_FIXTURE_MKMACHINE_PATH, {"--boot", Machine});
  ASSERT_EQ(booted.ExitStatus, 0) << booted.Stderr;
  const Bytes flash = Flash();
  ASSERT_EQ(flash.size(), mFlash.size());
  EXPECT_TRUE(Bytes(flash.begin(), flash.begin() + kQzBiosRegionBase) == qzPart);
  EXPECT_FALSE(Bytes(flash.begin() + kQzBiosRegionBase, flash.end()) ==
               Bytes(mFlash.begin() + kQzBiosRegionBase, mFlash.end()));
  const std::vector<std::string> trace = Trace();
  EXPECT_TRUE(Contains(trace, "start: pending QZ capsule begin 0x5 size 0x20000"));
  EXPECT_TRUE(Contains(trace, "start: pending QZ capsule applied"));
  EXPECT_TRUE(AnyEndsWith(trace, "ROM holes kept"));
  EXPECT_FALSE(Exists("/pending-qz-capsule.bin") || Exists("/pending-capsule.bin"));
}

// What a QZ capsule run leaves: the upload's progress and the prompt, the
// open request before the capsule begin (command) and the data in 4 KiB
// chunks, one commit whose set method line ends as given, one power-off,
// the data put together again by the firmware and kept pending, and the
// flash as it was.
void QzItemsRunTest::CheckCapsuleRun(const ChildResult& result, const Bytes& data, const std::string& command,
                                     const std::string& setMethodEnd) {
  ASSERT_EQ(result.ExitStatus, 0) << result.Stdout;
  EXPECT_NE(result.Stdout.find(QzUploadProgress(static_cast<u32>(data.size()))), std::string::npos) << result.Stdout;
  EXPECT_NE(result.Stdout.find(kPrompt), std::string::npos);
  const std::vector<std::string> qz = QzTrace();
  const auto open = std::find(qz.begin(), qz.end(), "hxpr type 0x55 sub 4: status 0x1 (open)");
  const auto begin = std::find(
      qz.begin(), qz.end(),
      "hxpr type 0x55 sub 10: status 0x1 (" + command + ", " + std::to_string(data.size() / 0x1000) + " blocks)");
  EXPECT_TRUE(open < begin && begin != qz.end());
  EXPECT_EQ(CountStarting(qz, "hxpr type 0x55 sub 10: status 0x1 (command 0x2 chunk "), data.size() / 0x1000);
  const std::vector<std::string> actions = Actions();
  EXPECT_EQ(CountStarting(actions, "hxpr type 0x70 sub 8: "), 1u);
  EXPECT_TRUE(Contains(actions, "hxpr type 0x70 sub 8: status 0x1 (set method op-type 2 " + setMethodEnd));
  EXPECT_EQ(CountStarting(actions, "power-off"), 1u);
  EXPECT_TRUE(AsBytes(Read("/pending-qz-capsule.bin")) == data);
  EXPECT_TRUE(Flash() == mFlash) << "nothing is written before the next start";
}

// A QZ file as a capsule on a secure-flash machine. The argument check
// lets "/QZUL:" and "/CAPSULE" stand together only when one of them comes
// from the built-in command line and the other is the single typed word;
// the word counts only on such a line of three words. The firmware keeps
// the file pending with the session and writes it over the regions in
// front of the BIOS region at the next start.
TEST_F(QzItemsRunTest, QzFileCapsuleIsKeptForTheNextStart) {
  const Bytes qzFile = BuildQzRegionBytes(9);
  const struct {
    const char* Name;
    bool WordBuiltIn;  // "/QZUL:" in "@CMD" and "/capsule" typed, or the other way round
  } cases[] = {{"capsule built in", false}, {"file word built in", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(MakeQzMachine({"secure-flash 7 3"}));
    const std::string word = "/QZUL:" + WriteFile("qz.bin", qzFile);
    const ChildResult result = c.WordBuiltIn ? RunWith(word, {"/capsule"}, "y") : RunWith("/capsule", {word}, "y");
    ASSERT_NO_FATAL_FAILURE(
        CheckCapsuleRun(result, qzFile, "command 0x3", "sections 0x2 size 0x20000, error 0 (pending QZ capsule))"));

    const ChildResult booted = RunChild(KIV_FIXTURE_MKMACHINE_PATH, {"--boot", Machine});
    ASSERT_EQ(booted.ExitStatus, 0) << booted.Stderr;
    Bytes expected = mFlash;
    std::copy(qzFile.begin(), qzFile.end(), expected.begin());
    EXPECT_TRUE(Flash() == expected);
    EXPECT_FALSE(Exists("/pending-qz-capsule.bin") || Exists("/pending-qz-capsule.txt"));
    const std::vector<std::string> trace = Trace();
    EXPECT_TRUE(Contains(trace, "start: pending QZ capsule writes region 3 (QZR) 0x3000+0x1d000"));
    EXPECT_TRUE(Contains(trace, "start: pending QZ capsule applied"));
  }
}

// A stop signal right after the "yes" (while flash access is taken back)
// comes after the firmware took the QZ capsule: the run ends saying that it
// is pending, not that it was cancelled, the machine is not switched off,
// and the next start writes the capsule.
TEST_F(QzItemsRunTest, AStopAfterTheYesLeavesTheQzCapsulePending) {
  const Bytes qzFile = BuildQzRegionBytes(9);
  ASSERT_NO_FATAL_FAILURE(MakeQzMachine({"secure-flash 7 3"}));
  const std::string word = "/QZUL:" + WriteFile("qz.bin", qzFile);
  ASSERT_EQ(RunWith("/capsule", {word}, "n").ExitStatus, 0);
  const size_t afterKey = SmiAfterKey();
  ASSERT_NE(afterKey, 0u);
  ASSERT_NO_FATAL_FAILURE(MakeQzMachine({"secure-flash 7 3", "stop-signal 2@" + std::to_string(afterKey)}));
  const ChildResult result = RunWith("/capsule", {word}, "y");
  EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
  EXPECT_NE(result.Stdout.find(std::string(kPrompt) + "y\n"), std::string::npos) << result.Stdout;
  EXPECT_NE(result.Stdout.find(kWarning), std::string::npos) << result.Stdout;
  EXPECT_EQ(result.Stdout.find("Error"), std::string::npos) << result.Stdout;
  EXPECT_EQ(CountStarting(Actions(), "power-off"), 0u);
  EXPECT_EQ(Read("/flash-log.txt").find("cancelled"), std::string::npos) << Read("/flash-log.txt");
  EXPECT_TRUE(AsBytes(Read("/pending-qz-capsule.bin")) == qzFile);
  EXPECT_TRUE(Flash() == mFlash);

  const ChildResult booted = RunChild(KIV_FIXTURE_MKMACHINE_PATH, {"--boot", Machine});
  ASSERT_EQ(booted.ExitStatus, 0) << booted.Stderr;
  Bytes expected = mFlash;
  std::copy(qzFile.begin(), qzFile.end(), expected.begin());
  EXPECT_TRUE(Flash() == expected);
}

// A fourth word takes the file word out of count: "/CAPSULE" is then
// alone, without a region word or a QZ capsule, and nothing is sent.
TEST_F(QzItemsRunTest, QzFileCapsuleNeedsAShortLine) {
  ASSERT_NO_FATAL_FAILURE(MakeQzMachine({"secure-flash 7 3"}));
  const std::string word = "/QZUL:" + WriteFile("qz.bin", BuildQzRegionBytes(9));
  const ChildResult result = RunWith("/capsule " + word, {"no-rom-file"}, "y");
  EXPECT_EQ(result.ExitStatus, 88) << result.Stdout;
  EXPECT_NE(result.Stdout.find("58 - Error: Capsule command can not be used alone"), std::string::npos)
      << result.Stdout;
  EXPECT_FALSE(AnyEndsWith(QzTrace(), "(command 0x3, 32 blocks)"));
  EXPECT_FALSE(Exists("/pending-qz-capsule.bin"));
}

}  // namespace
