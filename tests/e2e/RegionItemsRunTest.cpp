// The region items through the simulated program: a machine flashed with a
// builder image and a new file of the same firmware that differs in every
// region. The region words reach the items through a configured program's
// built-in command line (the argument check admits only "/K1" after the
// file); the flash then holds the file's bytes in the words' runs with the
// system's holes, SLP holes and key carried over, and nothing else changed.
// Refusals end with their report line and leave the flash as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ImageRunTest.h"
#include "RegionFlash.h"
#include "RomRecords.h"

namespace KIV_TEST_FILE {

const std::string kShapeWords = "--rom-size 2097152";
const std::string kSystemWords = kShapeWords + " --seed 1 --holes 0x000F --oem-key SYSTEM-KEY-0123";
const std::string kFileWords = kShapeWords + " --seed 9 --holes 0x001E --oem-key FILE-KEY-ABCDEFGH";
constexpr size_t kSystemKeyLength = 15;

class RegionItemsRunTest : public ImageRunTest {
 protected:
  // The block type of the machine's row that holds the address; -1: none.
  int TypeAt(uint32_t address) const {
    for (const BlockInfo& row : mRows) {
      if (address >= row.StAddr && address - row.StAddr < row.BlockSize) {
        return int{row.Type};
      }
    }
    return -1;
  }
};

// The image with its main volume's FvLength (and its block map) set so that
// the volume ends at end; every file stays where the builder put it.
RomImage MainVolumeEndingAt(RomImage image, uint64_t end) {
  for (const RomVolumePlace& volume : image.Volumes) {
    if (strcmp(volume.Role, "main") != 0) {
      continue;
    }
    uint8_t* header = image.Data.data() + volume.Offset;
    const uint64_t length = end - volume.Offset;
    RomBlockMapEntry blocks;
    memcpy(&blocks, header + sizeof(RomVolumeHeader), sizeof blocks);
    blocks.NumBlocks = static_cast<uint32_t>(length / blocks.Length);
    memcpy(header + sizeof(RomVolumeHeader), &blocks, sizeof blocks);
    memcpy(header + offsetof(RomVolumeHeader, FvLength), &length, sizeof length);
    uint16_t sum = 0;
    memset(header + offsetof(RomVolumeHeader, Checksum), 0, sizeof(uint16_t));
    for (uint32_t i = 0; i < kRomVolumeHeaderLength; i += 2) {
      sum = static_cast<uint16_t>(sum + (header[i] | header[i + 1] << 8));
    }
    const uint16_t checksum = static_cast<uint16_t>(0x10000 - sum);
    memcpy(header + offsetof(RomVolumeHeader, Checksum), &checksum, sizeof checksum);
  }
  return image;
}

// The image as one FFS volume that ends at the image's end: the main
// volume runs on over the boot block, whose volume and files then lie
// behind the main volume's free space. The holes, the SLP holes and "$FID"
// stay where the builder put them.
RomImage OneVolumeToTheEnd(const RomImage& image) {
  return MainVolumeEndingAt(image, image.BiosOffset + image.BiosSize);
}

// A machine and a file of one FFS volume each, running to the image's end:
// a "/p /b /n" run keeps the machine's ROM holes and SLP holes in the file's
// places of them, as on images of several volumes.
TEST_F(RegionItemsRunTest, OneVolumeToTheImageEndKeepsTheMachinesHoles) {
  ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords));
  // The block table stays the builder's: only the volume's lengths change.
  mSystem = OneVolumeToTheEnd(mSystem);
  ASSERT_TRUE(WriteFileBytes(Machine + "/flash.bin", mSystem.Data.data(), mSystem.Data.size()));
  const RomImage file = OneVolumeToTheEnd(BuildRomFromWords(kFileWords));
  ASSERT_FALSE(file.Holes.empty());
  ASSERT_FALSE(file.SlpHoles.empty());
  const ChildResult result = RunWith("/p /b /n", file.Data);
  EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
  EXPECT_NE(result.Stdout.find(" Process completed.\n"), std::string::npos) << result.Stdout;
  uint32_t checksumAt = 0;
  const Bytes expected = ExpectedRegionFlash(mSystem, file, file.Data, {0, 1, 2}, mRows, kSystemKeyLength, &checksumAt);
  EXPECT_EQ(FirstDifference(Flash(), expected, checksumAt), std::string::npos);
}

// A machine whose main volume ends inside a hole's file: the cut file is
// none of the volume's files, so no carry keeps it, and the main block's
// write would put the file's hole over the machine's. Such a run is refused
// before the first erase, and the holes whose files lie whole inside the
// volume (SLP hole 0; ROM holes 0 to 14) stay with the rest. A run that
// writes no block of the cut file goes ahead.
TEST_F(RegionItemsRunTest, AHoleFileItsVolumeCutsIsNeverWrittenOver) {
  const std::string systemWords = kShapeWords + " --seed 1";
  const RomImage file = BuildRomFromWords(kShapeWords + " --seed 9");
  const Bytes bios(file.Data.begin() + file.BiosOffset, file.Data.begin() + file.BiosOffset + file.BiosSize);
  const struct {
    const char* Name;
    bool Slp;
    uint32_t Index;
    const char* Words;
    int Status;
  } cases[] = {
      {"inside SLP hole 1's file", true, 1, "/p /b /n", 0xBE},
      {"inside ROM hole 15's file", false, 15, "/p /b /n", 0xBE},
      {"inside ROM hole 15's file, the boot block only", false, 15, "/b", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(MakeMachine(systemWords));
    const RomHolePlace& hole = (c.Slp ? mSystem.SlpHoles : mSystem.Holes).at(c.Index);
    // A 4 KiB boundary inside the file.
    const uint32_t end = (hole.Offset + 0x1000) & ~0xFFFu;
    ASSERT_GT(end, hole.Offset);
    ASSERT_LT(end, hole.Offset + hole.Size);
    const RomImage cut = MainVolumeEndingAt(mSystem, end);
    ASSERT_TRUE(WriteFileBytes(Machine + "/flash.bin", cut.Data.data(), cut.Data.size()));
    const ChildResult result = RunWith(c.Words, file.Data);
    EXPECT_EQ(result.ExitStatus, c.Status) << result.Stdout;
    if (c.Status != 0) {
      EXPECT_NE(result.Stdout.find("\nbe - Error: Rom Hole's in ROM image file do not match those in the system.\n"),
                std::string::npos)
          << result.Stdout;
      EXPECT_EQ(FlashWriteSmis().first, 0u);
      EXPECT_TRUE(Flash() == cut.Data);
      continue;
    }
    uint32_t checksumAt = 0;
    const Bytes expected = ExpectedRegionFlash(cut, file, bios, {0}, mRows, 0, &checksumAt);
    EXPECT_EQ(FirstDifference(Flash(), expected, checksumAt), std::string::npos);
  }
}

TEST_F(RegionItemsRunTest, EachWordWritesItsRunsAndNothingElse) {
  const struct {
    const char* Words;
    std::set<uint8_t> Types;
  } cases[] = {
      {"/p", {1}}, {"/b", {0}}, {"/n", {2}}, {"/k", {0x80}}, {"/b /p", {0, 1}}, {"/b /p /n /k", {0, 1, 2, 0x80}},
  };
  const RomImage file = BuildRomFromWords(kFileWords);
  const Bytes bios(file.Data.begin() + file.BiosOffset, file.Data.begin() + file.BiosOffset + file.BiosSize);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Words);
    ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords));
    const ChildResult result = RunWith(c.Words, file.Data);
    EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
    uint32_t checksumAt = 0;
    const Bytes expected = ExpectedRegionFlash(mSystem, file, bios, c.Types, mRows, kSystemKeyLength, &checksumAt);
    const Bytes flash = Flash();
    EXPECT_EQ(FirstDifference(flash, expected, checksumAt), std::string::npos);
    if (checksumAt != UINT32_MAX) {
      EXPECT_NE(flash[checksumAt], bios[checksumAt]) << "the key's bytes are summed into the file's checksum";
    }
  }
}

// A two-tank file on a KOVU machine: the tank whose firmware the machine's
// "FIDT" table names is written, "/ATR" asks for the other one (which the
// ROM-id check then refuses here), and without the table no tank fits.
TEST_F(RegionItemsRunTest, MultiTankFileWritesTheTankTheFirmwareNames) {
  const RomImage up = BuildRomFromWords(kFileWords + " --id TANKUP01");
  const RomImage down = BuildRomFromWords(kFileWords + " --id TANKDN01");
  const Bytes twoTanks = BuildMultiTankFile({up.Data, down.Data});
  const struct {
    const char* Name;
    const char* SystemId;
    bool Fidt;
    const char* Words;
    int Status;
    const char* Line;
    const RomImage* Written;  // null: the flash stays as it was
  } cases[] = {
      {"the up tank named", "TANKUP01", true, "/b", 0, " Use <<TANKUP01>> ROM to Flash.\n", &up},
      {"the down tank named", "TANKDN01", true, "/b", 0, " Use <<TANKDN01>> ROM to Flash.\n", &down},
      {"the other tank asked for", "TANKDN01", true, "/b /ATR", 4, " Use <<TANKUP01>> ROM to Flash.\n", nullptr},
      {"no table", "TANKDN01", false, "/b", 57, "39 - Error: Multi tank ROMs' ROM ID do not match platform ROM ID.\n",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> machine;
    if (c.Fidt) {
      machine.push_back("--fidt");
    }
    ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords + " --id " + c.SystemId, machine));
    const ChildResult result = RunWith(c.Words, twoTanks, {}, "x");
    EXPECT_EQ(result.ExitStatus, c.Status) << result.Stdout;
    EXPECT_NE(result.Stdout.find(" Check Bin file is multi tank ROM ......... done\n"), std::string::npos)
        << result.Stdout;
    EXPECT_NE(result.Stdout.find(c.Line), std::string::npos) << result.Stdout;
    if (c.Written == nullptr) {
      EXPECT_EQ(Flash(), mSystem.Data);
      continue;
    }
    uint32_t checksumAt = 0;
    const Bytes expected =
        ExpectedRegionFlash(mSystem, *c.Written, c.Written->Data, {0}, mRows, kSystemKeyLength, &checksumAt);
    EXPECT_EQ(FirstDifference(Flash(), expected, checksumAt), std::string::npos);
  }
}

TEST_F(RegionItemsRunTest, RefusalsReportAndLeaveTheFlashUntouched) {
  const struct {
    const char* Name;
    std::string SystemWords;
    std::vector<std::string> Machine;  // mkmachine's words
    FirmwareSettings Settings;
    std::string FileWords;
    const char* BuiltIn;  // "": the plain program
    std::vector<std::string> Typed;
    int Status;
    const char* Line;
  } cases[] = {
      {"no second non-critical run",
       kSystemWords,
       {},
       {},
       kFileWords,
       "",
       {"/k1"},
       19,
       "13 - Error: Requested non-critical block not available in ROM file.\n"},
      // The pre-flash checks, in their order.
      {"firmware report", kSystemWords, {}, {{"hxpr-error", "0x00 Not now"}}, kFileWords, "/p", {}, 13, " Not now \n"},
      {"battery",
       kSystemWords,
       {},
       {{"ec-battery", "low"}},
       kFileWords,
       "/p",
       {},
       13,
       "d - Error: BIOS Report Error.\n"},
      {"other firmware",
       kSystemWords,
       {},
       {},
       kFileWords + " --fault firmware-id",
       "/p",
       {},
       4,
       "4 - Error: ROM file ROMID is not compatible with existing BIOS ROMID.\n"},
      {"size",
       kSystemWords,
       {},
       {},
       kFileWords + " --fault wrong-size",
       "/p",
       {},
       3,
       "3 - Error: ROM file size does not match existing BIOS size.\n"},
      {"checksum",
       kSystemWords,
       {},
       {},
       kFileWords + " --fault file-data",
       "/b",
       {},
       7,
       "7 - Error: BIOS checksum error.\n"},
      {"holes redesigned",
       kShapeWords + " --holes 0",
       {},
       {},
       kFileWords,
       "/p",
       {},
       187,
       "bb - Error: Rom image layout detected Rom Hole is redesigned.\n"},
      {"unsigned file for a signing firmware",
       kSystemWords,
       {"--secure-flash", "4,4"},
       {},
       kFileWords,
       "/p",
       {},
       30,
       "1e - Error: Secure Flash function is not supported on this file.\n"},
      {"policy without runtime updates",
       kSystemWords,
       {"--secure-flash", "2,2"},
       {},
       kFileWords + " --signed",
       "/p",
       {},
       23,
       "17 - Error: Unsupported Secure Flash policy.\n"},
      {"commit refused",
       kSystemWords,
       {"--secure-flash", "4,4"},
       {{"secure-flash-set-method", "refuse"}},
       kFileWords + " --signed",
       "/b",
       {},
       24,
       "18 - Error: Secure Flash Rom Verify fail.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(MakeMachine(c.SystemWords, c.Machine));
    for (const auto& [key, value] : c.Settings) {
      ASSERT_TRUE(SetFirmwareSetting(Machine, key, value));
    }
    const ChildResult result = RunWith(c.BuiltIn, BuildRomFromWords(c.FileWords).Data, c.Typed);
    EXPECT_EQ(result.ExitStatus, c.Status) << result.Stdout;
    EXPECT_NE(result.Stdout.find(c.Line), std::string::npos) << result.Stdout;
    EXPECT_EQ(Flash(), mSystem.Data);
  }
}

// The secure path: the signed file is uploaded in pieces and committed
// before the first erase.
TEST_F(RegionItemsRunTest, SecureMainBlockUploadsAndCommitsBeforeWriting) {
  ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords, {"--secure-flash", "4,4"}));
  const RomImage file = BuildRomFromWords(kFileWords + " --signed");
  const ChildResult result = RunWith("/p", file.Data);
  EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
  EXPECT_NE(result.Stdout.find(" Loading File To Verify Memory ...... Done"), std::string::npos) << result.Stdout;
  size_t pieces = 0;
  bool committed = false;
  bool erasedBeforeCommit = false;
  for (const std::string& line : Trace()) {
    pieces += line.rfind("hxpr type 0x70 ", 0) == 0 && line.find("taken") != std::string::npos ? 1 : 0;
    committed = committed || line.find("set method op-type 4 sections 0x2") != std::string::npos;
    erasedBeforeCommit = erasedBeforeCommit || (!committed && line.rfind("flash erase ", 0) == 0);
  }
  EXPECT_GT(pieces, 1u);
  EXPECT_TRUE(committed);
  EXPECT_FALSE(erasedBeforeCommit);
}

// Power lost after any SMI of a main-block run: the run ends with a flash
// status and its report line, and only the main block may have changed.
TEST_F(RegionItemsRunTest, PowerCutDuringTheMainBlockWriteReportsAndTouchesNothingElse) {
  const RomImage file = BuildRomFromWords(kFileWords);
  ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords));
  const ChildResult sound = RunWith("/p", file.Data);
  ASSERT_EQ(sound.ExitStatus, 0) << sound.Stdout;
  const auto [first, last] = FlashWriteSmis();
  ASSERT_NE(first, 0u);
  const std::string reports[] = {"43 - Error: Problem erasing flash.\n", "44 - Error: Problem writing flash.\n",
                                 "45 - Error: Problem verifying flash.\n"};
  for (size_t n = first - 1; n < last; n++) {
    SCOPED_TRACE("power-cut " + std::to_string(n));
    ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords));
    ASSERT_TRUE(SetFirmwareSetting(Machine, "power-cut", std::to_string(n)));
    const ChildResult result = RunWith("/p", file.Data);
    EXPECT_TRUE(result.ExitStatus == 67 || result.ExitStatus == 68 || result.ExitStatus == 69) << result.ExitStatus;
    bool reported = false;
    for (const std::string& report : reports) {
      reported = reported || result.Stdout.find(report) != std::string::npos;
    }
    EXPECT_TRUE(reported) << result.Stdout;
    const Bytes flash = Flash();
    ASSERT_EQ(flash.size(), mSystem.Data.size());
    for (const BlockInfo& row : mRows) {
      if (row.Type != 1) {
        const auto begin = flash.begin() + row.StAddr;
        const auto end = begin + row.BlockSize;
        const auto changed = std::mismatch(begin, end, mSystem.Data.begin() + row.StAddr).first;
        ASSERT_TRUE(changed == end) << "row type " << int{row.Type} << " at 0x" << std::hex
                                    << (changed - flash.begin());
      }
    }
  }
}

// A stop signal (Ctrl-C, a closed terminal, a kill) delivered after an SMI
// of each step of a "/p /b /n" run: the boot block's erase, the main
// block's program, the NVRAM's verify.
// The signal is held from the run's first erase, which the run says once,
// and takes effect once the last region is verified: the flash then holds
// the whole update, so the run ends with the status it has and says that
// the stop came after the update was written and which of its later actions
// it did not take. A stop before the first erase cancels the update, also
// one right after the last check before it or in the program's first
// moments, and says nothing of a write. A stop after the flash is given
// back behind the last verify, or after the flash-log record at exit,
// still comes before the restart: the run does not restart the machine,
// and says so.
TEST_F(RegionItemsRunTest, StopSignalDuringTheWriteEndsOnceTheUpdateIsWritten) {
  const RomImage file = BuildRomFromWords(kFileWords);
  const Bytes bios(file.Data.begin() + file.BiosOffset, file.Data.begin() + file.BiosOffset + file.BiosSize);
  const std::set<uint8_t> regions = {0, 1, 2};
  ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords));
  ASSERT_EQ(RunWith("/p /b /n", file.Data).ExitStatus, 0);
  uint32_t checksumAt = 0;
  const Bytes expected = ExpectedRegionFlash(mSystem, file, bios, regions, mRows, kSystemKeyLength, &checksumAt);
  ASSERT_EQ(FirstDifference(Flash(), expected, checksumAt), std::string::npos);

  // The first SMI of each step in each region: its erases, its writes, and
  // the reads after its first write (the verify).
  std::map<std::pair<int, char>, size_t> firstSmi;
  std::set<int> written;
  size_t smi = 0;
  for (const std::string& line : Trace()) {
    smi += line.rfind("smi port=", 0) == 0 ? 1 : 0;
    unsigned address = 0;
    char step = 0;
    if (sscanf(line.c_str(), "flash erase 0x%x+", &address) == 1) {
      step = 'e';
    } else if (sscanf(line.c_str(), "flash write 0x%x+", &address) == 1) {
      step = 'p';
      written.insert(TypeAt(address));
    } else if (sscanf(line.c_str(), "flash read 0x%x+", &address) == 1 && written.count(TypeAt(address)) != 0) {
      step = 'v';
    }
    if (step != 0 && regions.count(static_cast<uint8_t>(TypeAt(address))) != 0) {
      firstSmi.emplace(std::make_pair(TypeAt(address), step), smi);
    }
  }
  ASSERT_EQ(firstSmi.size(), 9u);
  const size_t firstErase = firstSmi.at({0, 'e'});
  // The end item gives the flash back (SMI 0x24) behind the last verify;
  // the flash-log record at exit follows it.
  size_t givenBack = 0;
  size_t flashLog = 0;
  smi = 0;
  for (const std::string& line : Trace()) {
    smi += line.rfind("smi port=", 0) == 0 ? 1 : 0;
    givenBack = line.rfind("smi port=0xb2 value=0x24 ", 0) == 0 ? smi : givenBack;
    flashLog = line.rfind("hxpr type 0x73 ", 0) == 0 ? smi : flashLog;
  }
  ASSERT_GT(givenBack, firstSmi.at({2, 'v'}));
  ASSERT_GT(flashLog, givenBack);

  const std::string held = "\n Stop requested: finishing the update being written first.\n";
  const struct {
    const char* Name;
    const char* Words;
    size_t Smi;
    int Signal;
    int Status;
    std::string Line;
    bool Written;
    bool Held;  // an SMI came between the signal and the stop: the run said it finishes first
  } cases[] = {
      {"boot block erase", "/p /b /n", firstErase, SIGINT, 0, " Stopped after the update was written.\n", true, true},
      {"main block program", "/p /b /n", firstSmi.at({1, 'p'}), SIGTERM, 0, " Stopped after the update was written.\n",
       true, true},
      {"NVRAM verify", "/p /b /n", firstSmi.at({2, 'v'}), SIGHUP, 0, " Stopped after the update was written.\n", true,
       true},
      {"boot block erase, then a restart", "/p /b /n /reboot", firstErase, SIGINT, 0,
       " Stopped after the update was written: /REBOOT not taken.\n", true, true},
      {"boot block erase, then a restart and a switch-off", "/p /b /n /reboot /shutdown", firstErase, SIGTERM, 0,
       " Stopped after the update was written: /REBOOT, /SHUTDOWN not taken.\n", true, true},
      {"flash given back behind the last verify, then a restart", "/p /b /n /reboot", givenBack, SIGTERM, 0,
       " Stopped after the update was written: /REBOOT not taken.\n", true, false},
      {"flash-log record sent at exit, then a restart", "/p /b /n /reboot", flashLog, SIGTERM, 0,
       " Process completed.\n Stopped after the update was written: /REBOOT not taken.\n", true, false},
      {"after the last check before the first erase", "/p /b /n", firstErase - 1, SIGTERM, 12,
       "c - Error: BIOS update cancelled by user.\n", false, false},
      {"before the first erase", "/p /b /n /reboot", firstErase - 2, SIGINT, 12,
       "c - Error: BIOS update cancelled by user.\n", false, false},
      {"at the program's start", "/p /b /n /reboot", 0, SIGTERM, 12, "c - Error: BIOS update cancelled by user.\n",
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Name) + ", signal " + std::to_string(c.Signal) + " after SMI " + std::to_string(c.Smi));
    ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords));
    ASSERT_TRUE(SetFirmwareSetting(Machine, "stop-signal", std::to_string(c.Signal) + "@" + std::to_string(c.Smi)));
    const ChildResult result = RunWith(c.Words, file.Data);
    EXPECT_EQ(result.ExitStatus, c.Status) << result.Stdout;
    EXPECT_NE(result.Stdout.find(c.Line), std::string::npos) << result.Stdout;
    // Said once, and only where the stop waited for the write.
    const size_t said = result.Stdout.find(held);
    EXPECT_EQ(said != std::string::npos, c.Held) << result.Stdout;
    EXPECT_TRUE(said == std::string::npos || result.Stdout.find(held, said + 1) == std::string::npos);
    EXPECT_EQ(result.Stdout.find("Error") == std::string::npos, c.Written) << result.Stdout;
    if (c.Written) {
      EXPECT_EQ(FirstDifference(Flash(), expected, checksumAt), std::string::npos);
    } else {
      EXPECT_EQ(Flash(), mSystem.Data);
    }
    const std::vector<std::string> trace = Trace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "reboot"), 0);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "power-off"), 0);
  }
}

// Standard output a pipe whose reader goes away (`| head`, a log collector
// that ends), before the run prints anything or while the boot block is
// erased: what can no longer be printed is dropped, and the run writes the
// whole update and ends with its status and its flash-log record.
TEST_F(RegionItemsRunTest, OutputThatGoesAwayLeavesTheRunToItsEnd) {
  const RomImage file = BuildRomFromWords(kFileWords);
  const Bytes bios(file.Data.begin() + file.BiosOffset, file.Data.begin() + file.BiosOffset + file.BiosSize);
  const struct {
    const char* Name;
    const char* ClosedAfter;
  } cases[] = {
      {"before the run", ""},
      {"during the boot block's erase", " Erasing Boot Block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords));
    uint32_t checksumAt = 0;
    const Bytes expected = ExpectedRegionFlash(mSystem, file, bios, {0, 1, 2}, mRows, kSystemKeyLength, &checksumAt);
    ChildOptions options;
    options.Environment.push_back("MOVRANE_SIM_MACHINE=" + Machine);
    options.StdoutClosedAfter = c.ClosedAfter;
    // A name as long as a fleet's, so the record's words run past 64 bytes.
    const std::string rom = WriteFile("fleet-firmware-update-2024-revision-b-signed.rom", file.Data);
    const ChildResult result = RunChild(Configured("/p /b /n"), {rom}, options);
    EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
    EXPECT_EQ(result.Stdout.find(" Process completed."), std::string::npos) << "the reader went before the end";
    EXPECT_EQ(FirstDifference(Flash(), expected, checksumAt), std::string::npos);
    const std::vector<std::string> log = ReadFileLines(Machine + "/flash-log.txt");
    EXPECT_EQ(log.size(), 1u);
    const std::string record = log.empty() ? "" : log.back();
    // The record holds the first 128 bytes of the words.
    const std::string words = (rom + " /p /b /n").substr(0, 128);
    EXPECT_NE(record.find(" code 0 \"Success: Successfully completed.\" command \"" + words + "\""), std::string::npos)
        << record;
    const std::vector<std::string> trace = Trace();
    EXPECT_EQ(trace.empty() ? "" : trace.back(), "exit 0");
  }
}

// A kill (SIGKILL, which no handler sees) during the main block's erase: the
// flash keeps every erase and write the firmware took before it, as a real
// part does (the boot block rewritten, the main block's first blocks
// erased, the rest as it was), and the trace every request up to it.
TEST_F(RegionItemsRunTest, KillDuringTheWriteLeavesWhatTheFirmwareDid) {
  const RomImage file = BuildRomFromWords(kFileWords);
  ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords));
  ASSERT_EQ(RunWith("/p /b /n", file.Data).ExitStatus, 0);
  const Bytes updated = Flash();
  const std::vector<std::string> whole = Trace();

  // The flash as the whole run changed it up to SMI `last`: an erase left
  // 0xFF, a write what the run left there in the end.
  struct Change {
    size_t Smi;
    bool Erase;
    uint32_t Address;
    uint32_t Length;
  };
  std::vector<Change> changes;
  size_t smi = 0;
  size_t kill = 0;
  int mainErases = 0;
  for (const std::string& line : whole) {
    smi += line.rfind("smi port=", 0) == 0 ? 1 : 0;
    Change change = {smi, true, 0, 0};
    char rest = 0;
    if (sscanf(line.c_str(), "flash erase 0x%x+0x%x: don%c", &change.Address, &change.Length, &rest) == 3) {
      mainErases += TypeAt(change.Address) == 1 ? 1 : 0;
      kill = kill == 0 && mainErases == 3 ? smi : kill;
      changes.push_back(change);
    } else if (sscanf(line.c_str(), "flash write 0x%x+0x%x: don%c", &change.Address, &change.Length, &rest) == 3) {
      change.Erase = false;
      changes.push_back(change);
    }
  }
  ASSERT_NE(kill, 0u);
  Bytes expected = mSystem.Data;
  for (const Change& change : changes) {
    if (change.Smi > kill) {
      break;
    }
    const auto at = expected.begin() + change.Address;
    if (change.Erase) {
      std::fill(at, at + change.Length, 0xFF);
    } else {
      std::copy(updated.begin() + change.Address, updated.begin() + change.Address + change.Length, at);
    }
  }

  ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords));
  ASSERT_TRUE(SetFirmwareSetting(Machine, "stop-signal", std::to_string(SIGKILL) + "@" + std::to_string(kill)));
  EXPECT_EQ(RunWith("/p /b /n", file.Data).ExitStatus, -1) << "killed";
  EXPECT_TRUE(Flash() == expected);
  // The trace is the whole run's up to the kill's SMI, then the signal.
  std::vector<std::string> trace = Trace();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), "signal 9 after smi " + std::to_string(kill));
  trace.pop_back();
  EXPECT_EQ(static_cast<size_t>(std::count_if(trace.begin(), trace.end(),
                                              [](const std::string& line) { return line.rfind("smi port=", 0) == 0; })),
            kill);
  ASSERT_LE(trace.size(), whole.size());
  EXPECT_TRUE(std::equal(trace.begin(), trace.end(), whole.begin()));
}

}  // namespace
