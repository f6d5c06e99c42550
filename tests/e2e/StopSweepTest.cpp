// A stop signal through every kind of run that writes more than one thing,
// against one rule (issue 63): a stop before the run's first write (an
// erase or write, the EC's flash session, a runtime whole-image request, a
// Tallow package, a capsule handed over) cancels the update: status 12 and
// the machine as it was before the run. A stop after it is held until the
// run's last write: status 0 with exactly what a run that was not stopped
// leaves (the flash, the EC's own flash, a pending capsule), the run saying
// that it was stopped after the update was written and naming the actions
// it did not take, and no restart. Once the run is ending (the flash-log
// record sent) a stop changes nothing but that: the run ends as one not
// stopped, then says which restart it did not take, and takes none.
// The report line and the flash-log record agree with the status.
//
// Each kind's clean run gives the SMIs (numbered as the simulated firmware
// numbers them, a Tallow package's IoTrap among them) and which of them
// write. A run per SMI would take minutes under the sanitizers, so the stops
// come at every boundary the rule turns on, and at a stride between them:
// the SMI before the first write and the first write's own; both sides
// of every pause between two writes (the last write SMI before it, the one
// after it, the one before the next write, the next write's own: the
// boundaries between two regions, a region and the EC area, the key, a
// hole, a QZ region); the last write; and the end item's SMIs and the
// flash-log record. One signal, SIGTERM: the four stop signals share one
// path (StopSignalsTest, RegionItemsRunTest).
#include <gtest/gtest.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ConfiguredPrograms.h"
#include "ImageRunTest.h"
#include "MachineBuilder.h"
#include "RomRecords.h"
#include "RomWords.h"
#include "SimulatedMachine.h"
#include "TallowImageBuilder.h"
#include "TestFiles.h"

namespace KIV_TEST_FILE {

// What a kind of run takes beside its machine and its words.
enum class Extra { None, EcFile, Key };

struct SweepKind {
  const char* Name;
  std::vector<std::string> Machine;  // mkmachine's words before "--rom"
  std::string SystemRom;             // the machine's ROM (mkrom's words)
  std::string FileRom;               // the file's ROM (mkrom's words)
  bool TallowFile;                   // the file as a Tallow image of that ROM
  bool HolesProgram;                 // the program that queues the ROM-hole items
  std::string Words;                 // the built-in command line ({file}: the extra file)
  Extra With;
  std::vector<std::string> Settings;  // firmware.conf lines ("key value")
  std::string Input;                  // the keyboard
  bool Pending;                       // the clean run leaves a capsule pending, and writes nothing
  const char* NotTaken;               // the actions a stopped run names, "" none
};

const std::string k2M = "--rom-size 2097152";
const std::string k3MEc = "--rom-size 3145728 --ec-size 65536";

// clang-format off
const SweepKind kKinds[] = {
    {"RegionsThenEcArea", {}, k3MEc + " --seed 1", k3MEc + " --seed 9", false, false, "/p /b /n /e", Extra::None,
     {}, "", false, ""},
    {"RegionsThenEcFile", {}, k2M + " --seed 1", k2M + " --seed 9", false, false, "/p /b /n /ECX:{file}",
     Extra::EcFile, {"keyed-string 13 /ECX:"}, "", false, ""},
    // The firmware leaves the key to the utility, which writes it into the
    // boot block after the regions.
    {"RegionsThenKey", {}, k2M + " --seed 3 --oem-key-size 49", k2M + " --seed 9 --oem-key-size 49", false, false,
     "/p /b /n /A:{file}", Extra::Key, {"oa-result 0x10"}, "", false, ""},
    {"RegionsThenHole", {}, k2M + " --seed 1 --holes 0x000F", k2M + " --seed 9 --holes 0x000F", false, true,
     "/p /b /n /L3", Extra::None, {}, "", false, ""},
    {"RegionsThenQz", {"--qz-profile"}, k2M + " --seed 1", k2M + " --seed 9 --whole-flash", false, false,
     "/p /b /n /GBE /QZR", Extra::None, {}, "", false, ""},
    {"RegionsThenReboot", {}, k2M + " --seed 1", k2M + " --seed 9", false, false, "/p /b /n /reboot", Extra::None,
     {}, "", false, ": /REBOOT not taken"},
    // The firmware's own values: the whole image as one runtime request.
    {"TallowRuntimeImage", {"--tallow", "--tallow-values", "1,2"}, k2M + " --seed 1", k2M + " --seed 2", true, false,
     "/D", Extra::None, {}, "", false, ""},
    {"TallowPackages", {"--tallow", "--tallow-values", "0,0"}, k2M + " --seed 1", k2M + " --seed 2", true, false,
     "/ALL /D", Extra::None, {}, "", false, ""},
    // Answered no: the capsule stays pending and the machine on.
    {"Capsule", {"--secure-flash", "7,3"}, k2M + " --seed 1 --holes 0x000F", k2M + " --seed 9 --holes 0x001E --signed",
     false, false, "/p /b /capsule", Extra::None, {}, "n", true, ""},
};
// clang-format on

// The files a run leaves in the machine beside the flash: the EC's own
// flash and a pending capsule.
const char* const kMachineFiles[] = {"/ec-flash.bin", "/pending-capsule.bin", "/pending-capsule.txt",
                                     "/pending-qz-capsule.bin", "/pending-qz-capsule.txt"};

bool Starts(const std::string& line, const char* start) { return line.rfind(start, 0) == 0; }

// A trace line that says the firmware wrote the flash or took an update.
bool Writes(const std::string& line) {
  return Starts(line, "flash erase ") || Starts(line, "flash write ") || Starts(line, "hxpr type 0x54 sub 1:") ||
         Starts(line, "tallow package ") || Starts(line, "hxpr type 0x70 sub 8:") ||
         Starts(line, "hxpr type 0x72 sub 8:") || Starts(line, "hxpr type 0x5a ") ||
         line.find(": written 0x") != std::string::npos;
}

// The trace's SMIs, from 1, as the firmware counts them: for each whether
// it wrote, and which one sent the flash-log record.
struct SmiMap {
  std::vector<bool> Writes;  // [0] stands for the lines before the first SMI
  size_t FlashLog = 0;
};

SmiMap MapSmis(const std::vector<std::string>& trace) {
  SmiMap map;
  map.Writes.push_back(false);
  for (const std::string& line : trace) {
    if (Starts(line, "smi port=") || Starts(line, "tallow iotrap port=")) {
      map.Writes.push_back(false);
    } else if (Writes(line)) {
      map.Writes.back() = true;
    } else if (Starts(line, "hxpr type 0x73 ")) {
      map.FlashLog = map.Writes.size() - 1;
    }
  }
  return map;
}

// The SMIs to stop after (see the head of the file), within 1 .. last.
std::vector<size_t> StopPoints(const SmiMap& map, size_t stride) {
  const size_t last = map.Writes.size() - 1;
  std::vector<size_t> writes;
  for (size_t n = 1; n <= last; n++) {
    if (map.Writes[n]) {
      writes.push_back(n);
    }
  }
  if (writes.empty()) {
    return {};
  }
  std::set<size_t> points = {writes.front() - 1, writes.front(),   writes.back(),
                             writes.back() + 1,  map.FlashLog - 1, map.FlashLog};
  for (size_t i = 1; i < writes.size(); i++) {
    if (writes[i] > writes[i - 1] + 1) {
      points.insert(writes[i - 1] + 1);
      points.insert(writes[i] - 1);
    }
  }
  for (size_t n = stride; n <= last; n += stride) {
    points.insert(n);
  }
  std::vector<size_t> within;
  for (size_t n : points) {
    if (n >= 1 && n <= last) {
      within.push_back(n);
    }
  }
  return within;
}

// An EC image of 12 KiB: the "$ZOREC" header, seeded bytes, the checksum.
Bytes EcImageFile() {
  Bytes image(0x3000);
  for (size_t i = 0; i < image.size(); i++) {
    image[i] = static_cast<uint8_t>(i * 31 + 7 + (i >> 9));
  }
  RomEcImageHeader header = {};
  memcpy(header.Signature, "$ZOREC", 6);
  header.CoreVersion = 0x41;
  memcpy(image.data(), &header, sizeof header);
  uint16_t sum = 0;
  for (size_t i = 0; i < image.size(); i++) {
    if (i != offsetof(RomEcImageHeader, Checksum) && i != offsetof(RomEcImageHeader, Checksum) + 1) {
      sum = static_cast<uint16_t>(sum + image[i]);
    }
  }
  image[offsetof(RomEcImageHeader, Checksum)] = static_cast<uint8_t>(sum);
  image[offsetof(RomEcImageHeader, Checksum) + 1] = static_cast<uint8_t>(sum >> 8);
  return image;
}

// What a run left: its output and status, and the machine's files.
struct RunEnd {
  int Status = -1;
  std::string Stdout;
  Bytes Flash;
  std::vector<Bytes> Files;  // kMachineFiles, empty when missing
  std::string FlashLog;
  std::vector<std::string> Trace;
};

class StopSweepTest : public SimulatedMachineTest, public ::testing::WithParamInterface<SweepKind> {
 protected:
  void SetUp() override {
    // The rule is the core's and the signal's, not the SMI's way to the
    // firmware; the Tallow machines have no mailbox form.
    if (OnMailboxMachine()) {
      GTEST_SKIP() << "the stop rule does not depend on the mailbox";
    }
    SimulatedMachineTest::SetUp();
  }

  // The copy of the program whose words name a file of this run's folder
  // serves no other run.
  void TearDown() override {
    if (!mOwnProgram.empty()) {
      remove(mOwnProgram.c_str());
    }
    SimulatedMachineTest::TearDown();
  }

  // A file in the run's own folder (made private for it, removed with it,
  // and short, whatever folder the tree is built in: the words that name
  // the file have a length limit), named in the built-in words.
  std::string ExtraFile(const char* name, const Bytes& bytes) const {
    const std::string path = mDirectory + "/" + name;
    EXPECT_TRUE(WriteFileBytes(path, bytes.data(), bytes.size())) << path;
    return path;
  }

  // The machine every run starts from, and the program and file.
  void Prepare() {
    const SweepKind& kind = GetParam();
    mBase = mDirectory + "/base";
    std::vector<std::string> words = kind.Machine;
    words.push_back("--rom");
    words.push_back(kind.SystemRom);
    ASSERT_EQ(MakeMachineAt(mBase, SuiteMachine(words)), "");
    for (const std::string& line : kind.Settings) {
      const size_t blank = line.find(' ');
      ASSERT_TRUE(SetFirmwareSetting(mBase, line.substr(0, blank), line.substr(blank + 1)));
    }
    std::string builtIn = kind.Words;
    if (kind.With == Extra::EcFile) {
      // The controller's flash holds an old image, so that a run that wrote
      // it shows.
      Bytes old(0x20000);
      for (size_t i = 0; i < old.size(); i++) {
        old[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
      }
      ASSERT_TRUE(WriteFileBytes(mBase + "/ec-flash.bin", old.data(), old.size()));
      builtIn.replace(builtIn.find("{file}"), 6, ExtraFile("ec.bin", EcImageFile()));
    } else if (kind.With == Extra::Key) {
      builtIn.replace(builtIn.find("{file}"), 6, ExtraFile("key.bin", AsBytes("OEM-KEY-0123456789")));
    }
    mProgram = ConfiguredProgram(kind.HolesProgram ? KIV_HOLES_PROGRAM_PATH : KIV_PROGRAM_PATH, builtIn);
    ASSERT_NE(mProgram, "");
    if (kind.With != Extra::None) {
      mOwnProgram = mProgram;
    }
    std::vector<BlockInfo> rows;
    const RomImage file = BuildRomFromWords(kind.FileRom, &rows);
    const Bytes bytes = kind.TallowFile ? BuildTallowImage(TallowSpecOfRom(file.Data, rows, 512 * 1024)) : file.Data;
    mFile = mDirectory + "/update.rom";
    ASSERT_TRUE(WriteFileBytes(mFile, bytes.data(), bytes.size()));
    mBefore = Take(nullptr);
  }

  // The machine's files now; with result, the run's too.
  RunEnd Take(const ChildResult* result) const {
    RunEnd end;
    const std::string machine = result != nullptr ? Machine : mBase;
    if (result != nullptr) {
      end.Status = result->ExitStatus;
      end.Stdout = result->Stdout;
      end.FlashLog = ReadFileText(machine + "/flash-log.txt");
      end.Trace = Trace();
    }
    end.Flash = ReadFileData(machine + "/flash.bin");
    for (const char* name : kMachineFiles) {
      end.Files.push_back(ReadFileData(machine + name));
    }
    return end;
  }

  // A run on a fresh copy of the machine, stopped after SMI stop (0: not).
  RunEnd Run(size_t stop) {
    RemoveTree(Machine);
    EXPECT_TRUE(CopyTree(mBase, Machine));
    if (stop != 0) {
      EXPECT_TRUE(SetFirmwareSetting(Machine, "stop-signal", "15@" + std::to_string(stop)));
    }
    ChildOptions options;
    options.Stdin = GetParam().Input;
    options.Environment.push_back("MOVRANE_SIM_MACHINE=" + Machine);
    const ChildResult result = RunChild(mProgram, {mFile}, options);
    return Take(&result);
  }

  std::string mBase;
  std::string mProgram;
  std::string mOwnProgram;
  std::string mFile;
  RunEnd mBefore;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    count++;
  }
  return count;
}

size_t CountLines(const std::vector<std::string>& trace, const char* start) {
  return static_cast<size_t>(
      std::count_if(trace.begin(), trace.end(), [start](const std::string& line) { return Starts(line, start); }));
}

const char kCancelled[] = "c - Error: BIOS update cancelled by user.\n";
const char kHeld[] = "\n Stop requested: finishing the update being written first.\n";
const char kStopped[] = " Stopped after the update was written";
const char kWarning[] = " WARNING !!\n  System must power-off to have the changes which take effect!\n";

TEST_P(StopSweepTest, AStopCancelsBeforeTheFirstWriteAndWaitsForTheLastAfterIt) {
  const SweepKind& kind = GetParam();
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const RunEnd clean = Run(0);
  ASSERT_EQ(clean.Status, 0) << clean.Stdout;
  ASSERT_EQ(Count(clean.Stdout, kStopped), 0u);
  if (kind.Pending) {
    ASSERT_TRUE(clean.Flash == mBefore.Flash);
    ASSERT_FALSE(clean.Files == mBefore.Files) << "nothing pending";
  } else {
    ASSERT_FALSE(clean.Flash == mBefore.Flash && clean.Files == mBefore.Files) << "nothing written";
  }
  const SmiMap map = MapSmis(clean.Trace);
  const auto first = std::find(map.Writes.begin(), map.Writes.end(), true);
  ASSERT_NE(first, map.Writes.end());
  const size_t firstWrite = static_cast<size_t>(first - map.Writes.begin());
  ASSERT_GT(map.FlashLog, firstWrite);
  const std::vector<size_t> points = StopPoints(map, (map.Writes.size() + 4) / 5);
  for (const size_t stop : points) {
    SCOPED_TRACE("stop after SMI " + std::to_string(stop) + " of " + std::to_string(map.Writes.size() - 1) +
                 " (first write " + std::to_string(firstWrite) + ", flash log " + std::to_string(map.FlashLog) + ")");
    const RunEnd end = Run(stop);
    const std::string& out = end.Stdout;
    EXPECT_LE(Count(out, kHeld), 1u) << out;
    if (stop < firstWrite) {
      // Nothing written, nothing pending, and nothing said of a write.
      EXPECT_EQ(end.Status, 12) << out;
      EXPECT_NE(out.find(kCancelled), std::string::npos) << out;
      EXPECT_EQ(Count(out, kHeld), 0u) << out;
      EXPECT_EQ(Count(out, kStopped), 0u) << out;
      EXPECT_TRUE(end.Flash == mBefore.Flash) << "the flash is not as before";
      EXPECT_TRUE(end.Files == mBefore.Files) << "the EC flash or what is pending is not as before";
      // A run stopped before its words were read keeps no record.
      EXPECT_TRUE(end.FlashLog.empty() || end.FlashLog.find(" code 12 ") != std::string::npos) << end.FlashLog;
    } else {
      // The whole update, as the clean run left it.
      EXPECT_EQ(end.Status, 0) << out;
      EXPECT_EQ(out.find("Error"), std::string::npos) << out;
      EXPECT_TRUE(end.Flash == clean.Flash) << "the flash is not the clean run's";
      EXPECT_TRUE(end.Files == clean.Files) << "the EC flash or what is pending is not the clean run's";
      EXPECT_NE(end.FlashLog.find(" code 0 "), std::string::npos) << end.FlashLog;
      if (stop >= map.FlashLog) {
        // The run was ending: it ends as the clean run did, but that a
        // restart still to come is not taken, and said last.
        const std::string kept = *kind.NotTaken != '\0' ? std::string(kStopped) + kind.NotTaken + ".\n" : "";
        EXPECT_EQ(out, clean.Stdout + kept);
        EXPECT_EQ(CountLines(end.Trace, "reboot"), 0u);
      } else if (kind.Pending) {
        // Stopped with the capsule pending: the warning says so.
        EXPECT_NE(out.find(kWarning), std::string::npos) << out;
        EXPECT_EQ(CountLines(end.Trace, "power-off"), 0u);
      } else {
        EXPECT_EQ(Count(out, kStopped), 1u) << out;
        EXPECT_NE(out.find(std::string(kStopped) + kind.NotTaken + ".\n"), std::string::npos) << out;
        EXPECT_EQ(CountLines(end.Trace, "reboot"), 0u);
        EXPECT_EQ(CountLines(end.Trace, "power-off"), 0u);
      }
    }
  }
  RecordProperty("stops", static_cast<int>(points.size()));
}

void PrintTo(const SweepKind& kind, std::ostream* os) { *os << kind.Name; }

INSTANTIATE_TEST_SUITE_P(Runs, StopSweepTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<SweepKind>& kind) { return kind.param.Name; });

}  // namespace KIV_TEST_FILE
