// Tallow updates through the simulated program: a machine whose firmware
// protection is on takes a Tallow image package by package through the
// IoTrap, or whole as a capsule; the words come from the built-in command
// line, since the argument check admits few typed ones.
#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ImageRunTest.h"
#include "TallowImageBuilder.h"

namespace KIV_TEST_FILE {

// The machine's flash and the new firmware: the same layout, other bytes.
const std::string kSystemWords = "--rom-size 2097152";
const std::string kFileWords = "--rom-size 2097152 --seed 7";
// KTFW 0 and KTTS 0: every word of the grammar counts, and no runtime
// request of the whole image is made.
const std::vector<std::string> kTallowMachine = {"--tallow", "--tallow-values", "0,0"};
// The firmware's own values, KTFW 1 and KTTS 2: no module or group word
// counts, and a run without a capsule or recovery word hands the whole image
// over as a runtime request.
const std::vector<std::string> kFirmwareValuesMachine = {"--tallow"};

// Exit statuses are the low byte of the run's status.
constexpr int kRuntimeFlashFail = 45286 & 0xFF;
constexpr int kUnknownOption = 45280 & 0xFF;

const std::string kInterfaceLines =
    " Tallow Address = 0x70000000\n Tallow Size = 0x10\n Tallow IoTrap = 0x820\n Tallow Recovery Address = 0x0\n";

class TallowRunTest : public ImageRunTest {
 protected:
  // The configured programs are packed once for the suite: packing is the
  // dearest step of a run.
  static std::string& SuiteDirectory() {
    static std::string directory;
    return directory;
  }
  static void SetUpTestSuite() { SuiteDirectory() = MakeTempDirectory("kiv-tallow"); }
  static void TearDownTestSuite() { RemoveTree(SuiteDirectory()); }

  // The program whose built-in command line is words, run on the file.
  // No words: the plain program, which takes the default words.
  ChildResult RunTallow(const std::string& words, const Bytes& file, const std::string& input = "") {
    // Named after the program it is a copy of and its words.
    std::string name = mProgram.substr(mProgram.rfind('/') + 1) + words;
    std::replace(name.begin(), name.end(), ' ', '_');
    std::replace(name.begin(), name.end(), '/', '-');
    const std::string program = words.empty() ? mProgram : SuiteDirectory() + "/" + name;
    if (!PathExists(program)) {
      const std::string item = SuiteDirectory() + "/cmd" + name;
      EXPECT_TRUE(WriteFileBytes(item, words.data(), words.size()));
      const ChildResult packed = RunChild(KIV_PACKER_PATH, {mProgram, program, "@CMD", item});
      EXPECT_EQ(packed.ExitStatus, 0) << packed.Stderr;
    }
    ChildOptions options;
    options.Stdin = input;
    options.Environment.push_back("MOVRANE_SIM_MACHINE=" + Machine);
    return RunChild(program, {WriteFile("update.tlw", file)}, options);
  }

  void SetUp() override {
    // The Tallow requests and the IoTrap reach the firmware without the
    // secure SMM mailbox; its machines have nothing of them to add.
    if (OnMailboxMachine()) {
      GTEST_SKIP() << "the Tallow requests and the IoTrap reach the firmware without the secure SMM mailbox";
    }
    ImageRunTest::SetUp();
    mFile = BuildRomFromWords(kFileWords);
  }

  void Make(const std::vector<std::pair<std::string, std::string>>& settings = {},
            const std::vector<std::string>& tallow = kTallowMachine) {
    ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords, tallow));
    for (const auto& [key, value] : settings) {
      ASSERT_TRUE(SetFirmwareSetting(Machine, key, value));
    }
  }

  // The flash-window SMIs, IoTraps and power-offs of the run, in order.
  std::vector<std::string> Events() const {
    std::vector<std::string> events;
    for (const std::string& line : Trace()) {
      if (line.rfind("smi port=0xb2 value=0x20 ", 0) == 0) {
        events.push_back("open");
      } else if (line.rfind("smi port=0xb2 value=0x24 ", 0) == 0) {
        events.push_back("close");
      } else if (line.rfind("tallow iotrap port=", 0) == 0) {
        events.push_back("iotrap");
      } else if (line == "power-off") {
        events.push_back(line);
      }
    }
    return events;
  }

  // The SMI numbers of the IoTraps (an IoTrap counts among the SMIs).
  std::vector<size_t> IoTrapSmis() const {
    std::vector<size_t> numbers;
    size_t smi = 0;
    for (const std::string& line : Trace()) {
      if (line.rfind("smi port=", 0) == 0) {
        smi++;
      } else if (line == "tallow iotrap port=0x820") {
        numbers.push_back(++smi);
      }
    }
    return numbers;
  }

  // Trace lines that begin with start after the first line equal to mark.
  size_t CountAfter(const std::string& mark, const std::string& start) const {
    const std::vector<std::string> trace = Trace();
    auto at = std::find(trace.begin(), trace.end(), mark);
    return at == trace.end() ? 0 : static_cast<size_t>(std::count_if(at, trace.end(), [&](const std::string& line) {
      return line.rfind(start, 0) == 0;
    }));
  }

  bool CapsulePending() const { return Exists("/pending-capsule.bin"); }

  size_t TraceCount(const std::string& text) const {
    size_t count = 0;
    for (const std::string& line : Trace()) {
      count += line.find(text) != std::string::npos ? 1 : 0;
    }
    return count;
  }

  RomImage mFile;
};

// The ROM as three modules of one package each.
TallowImageSpec ThreePackages(const Bytes& rom) {
  TallowImageSpec spec;
  const uint32_t cuts[] = {0, 0xC0000, 0x140000, static_cast<uint32_t>(rom.size())};
  for (int i = 0; i < 3; i++) {
    TallowModuleSpec module;
    module.Name = "PART" + std::to_string(i);
    module.Description = "Part " + std::to_string(i);
    module.Packages = {{.Data = Bytes(rom.begin() + cuts[i], rom.begin() + cuts[i + 1]), .FlashAddress = cuts[i]}};
    spec.Modules.push_back(module);
  }
  return spec;
}

// "/BIOSALL /D": the interface's values, then every firmware row (type 1
// and 9) package by package, one IoTrap each, inside one flash window; the
// EC row stays out.
TEST_F(TallowRunTest, ATallowImageIsAppliedModuleByModule) {
  ASSERT_NO_FATAL_FAILURE(Make());
  TallowImageSpec spec = TallowSpecOfRom(mFile.Data, mRows, 512 * 1024);
  TallowModuleSpec optional;
  optional.Type = 9;
  optional.Name = "OPT";
  optional.Description = "Optional area";
  optional.Packages = {
      {.Data = Bytes(mFile.Data.begin() + 0x1000, mFile.Data.begin() + 0x1100), .FlashAddress = 0x1000}};
  TallowModuleSpec ec;
  ec.Type = 2;
  ec.Name = "EC";
  ec.Description = "EC firmware";
  ec.Packages = {{.Data = Bytes(0x100, 0xEC), .FlashAddress = 0x2000}};
  spec.Modules.push_back(optional);
  spec.Modules.push_back(ec);
  const ChildResult result = RunTallow("/BIOSALL /D", BuildTallowImage(spec));
  ASSERT_EQ(result.ExitStatus, 0) << result.Stdout;
  EXPECT_NE(
      result.Stdout.find(kInterfaceLines + " NVRAM area " + std::string(24, '.') + " (100%)\n" + " NCB area " +
                         std::string(26, '.') + " (100%)\n" + " MAIN area_00 " + std::string(22, '.') + " ( 50%)\n" +
                         " MAIN area_01 " + std::string(22, '.') + " (100%)\n" + " BOOT area " + std::string(25, '.') +
                         " (100%)\n" + " Optional area " + std::string(21, '.') + " (100%)\n"),
      std::string::npos)
      << result.Stdout;
  EXPECT_EQ(result.Stdout.find("EC firmware"), std::string::npos);
  EXPECT_EQ(Events(), (std::vector<std::string>{"open", "open", "iotrap", "iotrap", "iotrap", "iotrap", "iotrap",
                                                "iotrap", "close", "close"}));
  EXPECT_TRUE(Flash() == mFile.Data);
}

// A group word followed by a word other than "/D" or "/DEFANS" is no
// command: nothing is flashed.
TEST_F(TallowRunTest, AGroupWordStandsAlone) {
  ASSERT_NO_FATAL_FAILURE(Make());
  const ChildResult result = RunTallow("/ALL /P", BuildTallowImage(ThreePackages(mFile.Data)));
  EXPECT_EQ(result.ExitStatus, kUnknownOption);
  EXPECT_NE(result.Stdout.find("b0e0 - Error: Unknown command or option.\n"), std::string::npos) << result.Stdout;
  EXPECT_EQ(TraceCount("tallow iotrap"), 0u);
  EXPECT_TRUE(Flash() == mSystem.Data);
}

// The image as a quiet capsule: the pieces reassemble to the file, one set
// method, no prompt, one power-off.
TEST_F(TallowRunTest, ACapsuleRequestSwitchesTheMachineOff) {
  const Bytes image = BuildTallowImage(ThreePackages(mFile.Data));
  ASSERT_NO_FATAL_FAILURE(Make());
  const ChildResult result = RunTallow("/CAPSULE /Q", image);
  ASSERT_EQ(result.ExitStatus, 0) << result.Stdout;
  char setMethod[128];
  snprintf(setMethod, sizeof setMethod, "set method op-type 2 sections 0x2 size 0x%zx, error 0 (pending capsule)",
           image.size());
  EXPECT_EQ(TraceCount(setMethod), 1u);
  EXPECT_EQ(TraceCount("sub 8:"), 1u);
  EXPECT_EQ(AsBytes(Read("/secure-image.bin")), image);
  EXPECT_EQ(result.Stdout.find("Press any key to reset."), std::string::npos) << result.Stdout;
  EXPECT_EQ(TraceCount("power-off"), 1u);
  EXPECT_TRUE(Flash() == mSystem.Data);
  // The firmware serves JEPT, but nothing asks it: the JEPT item stays out.
  EXPECT_EQ(TraceCount("hxpr type 0x5d"), 0u);
}

const std::string kPowerOffWarning = " WARNING !!\n  System must power-off to have the changes which take effect!\n";

// The file alone takes the default words "/p /b /capsule": the image goes
// to the firmware as a capsule, and the key switches the machine off. The
// program asks nothing of the flash after that: the flash stays as it was
// and the capsule pending for the next start.
TEST_F(TallowRunTest, NothingIsWrittenOnceTheMachineIsSwitchedOff) {
  ASSERT_NO_FATAL_FAILURE(Make());
  const Bytes image = BuildTallowImage(TallowSpecOfRom(mFile.Data, mRows, 512 * 1024));
  const ChildResult result = RunTallow("", image, "y");
  EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
  EXPECT_NE(result.Stdout.find("Press any key to reset."), std::string::npos) << result.Stdout;
  EXPECT_EQ(result.Stdout.find("Error"), std::string::npos) << result.Stdout;
  EXPECT_EQ(TraceCount("set method op-type 2 sections 0x3 "), 1u);
  EXPECT_EQ(TraceCount("power-off"), 1u);
  EXPECT_EQ(CountAfter("power-off", "flash erase"), 0u);
  EXPECT_EQ(CountAfter("power-off", "flash write"), 0u);
  EXPECT_EQ(CountAfter("power-off", "tallow iotrap"), 0u);
  EXPECT_TRUE(Flash() == mSystem.Data);
  EXPECT_TRUE(CapsulePending());
}

// "/B" names the Tallow boot row only: its packages go through the IoTrap,
// and no block request of the plain boot-block item follows them.
TEST_F(TallowRunTest, ARegionWordSelectsTheTallowRowsOnly) {
  ASSERT_NO_FATAL_FAILURE(Make());
  const TallowImageSpec spec = TallowSpecOfRom(mFile.Data, mRows, 512 * 1024);
  const ChildResult result = RunTallow("/B", BuildTallowImage(spec));
  EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
  EXPECT_NE(result.Stdout.find(" BOOT area "), std::string::npos) << result.Stdout;
  EXPECT_EQ(TraceCount("flash erase"), 0u);
  EXPECT_EQ(TraceCount("flash write"), 0u);
  Bytes expected = mSystem.Data;
  for (const TallowModuleSpec& module : spec.Modules) {
    for (const TallowPackageSpec& package : module.Packages) {
      if (module.Name == "BOOT") {
        std::copy(package.Data.begin(), package.Data.end(), expected.begin() + package.FlashAddress);
      }
    }
  }
  EXPECT_NE(expected, mSystem.Data);
  EXPECT_TRUE(Flash() == expected);
}

// A stop once the firmware has taken the capsule does not undo it: the run
// ends saying that it is pending, not that it was cancelled, and nothing
// switches the machine off: not at the prompt, nor after the key, up to
// the switch-off itself. The warning starts a line of its own, below the
// prompt.
TEST_F(TallowRunTest, AStopAfterTheCapsuleWasTakenReportsItPending) {
  const Bytes image = BuildTallowImage(ThreePackages(mFile.Data));
  ASSERT_NO_FATAL_FAILURE(Make());
  ASSERT_EQ(RunTallow("/CAPSULE", image, "y").ExitStatus, 0);
  size_t smi = 0;
  size_t taken = 0;
  size_t beforeKey = 0;
  size_t beforeOff = 0;
  for (const std::string& line : Trace()) {
    smi += line.rfind("smi port=", 0) == 0 ? 1 : 0;
    taken = taken == 0 && line.rfind("hxpr type 0x72 sub 8: ", 0) == 0 ? smi : taken;
    beforeKey = beforeKey == 0 && line.rfind("key 0x", 0) == 0 ? smi : beforeKey;
    beforeOff = line == "power-off" ? smi : beforeOff;
  }
  ASSERT_TRUE(taken != 0 && taken < beforeKey && beforeKey < beforeOff);
  for (const size_t stop : {taken, beforeKey, beforeOff}) {
    SCOPED_TRACE("stop after SMI " + std::to_string(stop));
    ASSERT_NO_FATAL_FAILURE(Make({{"stop-signal", "15@" + std::to_string(stop)}}));
    const ChildResult result = RunTallow("/CAPSULE", image, "y");
    EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
    EXPECT_EQ(result.Stdout.find("cancelled"), std::string::npos) << result.Stdout;
    EXPECT_NE(result.Stdout.find("\n" + kPowerOffWarning), std::string::npos) << result.Stdout;
    EXPECT_EQ(TraceCount("power-off"), 0u);
    EXPECT_TRUE(Flash() == mSystem.Data);
    EXPECT_TRUE(CapsulePending());
  }
}

// On the firmware's own values the image goes whole to the firmware as a
// runtime request, which it writes at once: so the words are checked first.
// Words the mode refuses end the run with their report and write nothing;
// a run whose image was written ends as it did.
TEST_F(TallowRunTest, TheWholeImageGoesOverOnlyForWordsTheModeTakes) {
  const struct {
    const char* Words;
    bool Written;
  } cases[] = {
      {"/B", false},
      {"/ALL", false},
      {"/D", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Words);
    ASSERT_NO_FATAL_FAILURE(Make({}, kFirmwareValuesMachine));
    const ChildResult result = RunTallow(c.Words, BuildTallowImage(TallowSpecOfRom(mFile.Data, mRows, 512 * 1024)));
    EXPECT_EQ(TraceCount("set method op-type 4 "), c.Written ? 1u : 0u);
    EXPECT_EQ(TraceCount("(Tallow image written)"), c.Written ? 1u : 0u);
    if (c.Written) {
      EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
      EXPECT_NE(result.Stdout.find(kInterfaceLines), std::string::npos) << result.Stdout;
      EXPECT_EQ(result.Stdout.find("Error"), std::string::npos) << result.Stdout;
      EXPECT_TRUE(Flash() == mFile.Data);
    } else {
      EXPECT_EQ(result.ExitStatus, kUnknownOption);
      EXPECT_NE(result.Stdout.find("b0e0 - Error: Unknown command or option.\n"), std::string::npos) << result.Stdout;
      EXPECT_TRUE(Flash() == mSystem.Data);
    }
  }
}

// What the file alone, a module word and a group word do depends on the
// firmware's KTFW and KTTS values: KTFW 1 takes no module or group word
// (and so not the default words either), and a nonzero KTTS sends the
// whole image as one runtime request before the modules' packages. The
// user's guide gives this table.
TEST_F(TallowRunTest, TheFirmwaresValuesDecideWhatTheWordsDo) {
  const struct {
    const char* Values;
    const char* Words;  // "" is the file alone, with the default words
    int ExitStatus;
    size_t WholeImageRequests;
    bool PackagesWritten;
    bool CapsulePending;
  } cases[] = {
      {"0,0", "", 0, 0, false, true},
      {"0,0", "/B", 0, 0, true, false},
      {"0,0", "/ALL", 0, 0, true, false},
      {"0,2", "", 0, 0, false, true},
      {"0,2", "/B", 0, 1, true, false},
      {"0,2", "/ALL", 0, 1, true, false},
      {"1,0", "", kUnknownOption, 0, false, false},
      {"1,0", "/B", kUnknownOption, 0, false, false},
      {"1,0", "/ALL", kUnknownOption, 0, false, false},
      {"1,2", "", kUnknownOption, 0, false, false},
      {"1,2", "/B", kUnknownOption, 0, false, false},
      {"1,2", "/ALL", kUnknownOption, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Values) + " [" + c.Words + "]");
    ASSERT_NO_FATAL_FAILURE(Make({}, {"--tallow", "--tallow-values", c.Values}));
    const ChildResult result = RunTallow(c.Words, BuildTallowImage(TallowSpecOfRom(mFile.Data, mRows, 512 * 1024)));
    EXPECT_EQ(result.ExitStatus, c.ExitStatus) << result.Stdout;
    EXPECT_EQ(TraceCount("set method op-type 4 "), c.WholeImageRequests);
    EXPECT_EQ(TraceCount("tallow package ") != 0, c.PackagesWritten);
    EXPECT_EQ(CapsulePending(), c.CapsulePending);
    if (c.ExitStatus != 0) {
      EXPECT_NE(result.Stdout.find("b0e0 - Error: Unknown command or option.\n"), std::string::npos) << result.Stdout;
      EXPECT_TRUE(Flash() == mSystem.Data);
    }
  }
}

// The Linux programs register the ROM-hole and OEM SMI items without
// queueing them: the Tallow mode refuses their words, as it refuses any
// word it does not take, before anything is written, whatever file the run
// names. The test program that queues the ROM-hole items, as the UEFI
// programs do, takes them and writes the hole.
TEST_F(TallowRunTest, WordsOfItemsTheProgramDoesNotRunAreRefused) {
  const std::string holes = " --holes 0x000F";
  const RomImage file = BuildRomFromWords(kFileWords + holes);
  ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords + " --seed 1" + holes, kTallowMachine));
  const Bytes image = BuildTallowImage(TallowSpecOfRom(file.Data, mRows, 512 * 1024));
  const struct {
    const char* Words;
    const Bytes& File;
  } cases[] = {
      {"/L3", image}, {"/P /L3", image}, {"/L", image}, {"/OEMSMI:5A", image}, {"/L3", file.Data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Words) + (&c.File == &image ? " (Tallow image)" : " (ROM file)"));
    ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords + " --seed 1" + holes, kTallowMachine));
    const ChildResult result = RunTallow(c.Words, c.File);
    EXPECT_EQ(result.ExitStatus, kUnknownOption) << result.Stdout;
    EXPECT_NE(result.Stdout.find("b0e0 - Error: Unknown command or option.\n"), std::string::npos) << result.Stdout;
    EXPECT_EQ(TraceCount("tallow iotrap"), 0u);
    EXPECT_TRUE(Flash() == mSystem.Data);
  }

  mProgram = KIV_HOLES_PROGRAM_PATH;
  const ChildResult result = RunTallow("/L3", image);
  EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
  const RomHolePlace& hole = file.Holes.at(3);
  Bytes expected = mSystem.Data;
  std::copy(file.Data.begin() + hole.Offset, file.Data.begin() + hole.Offset + hole.Size,
            expected.begin() + (hole.Offset - file.BiosOffset));
  EXPECT_NE(expected, mSystem.Data);
  EXPECT_TRUE(Flash() == expected);
}

// With a nonzero KTTS the firmware writes the whole image before the hole
// words' items run: they write their blocks from the flash as the firmware
// left it, not from the copy the ROM-file checks read before, so the flash
// ends as the new image, whose holes are the file's.
TEST_F(TallowRunTest, HoleWordsAfterTheRuntimeImageKeepTheNewImage) {
  mProgram = KIV_HOLES_PROGRAM_PATH;
  const std::vector<std::string> runtimeMachine = {"--tallow", "--tallow-values", "0,2"};
  ASSERT_NO_FATAL_FAILURE(Make({}, runtimeMachine));
  const Bytes image = BuildTallowImage(TallowSpecOfRom(mFile.Data, mRows, 512 * 1024));
  for (const char* words : {"/L3", "/L", "/L15"}) {
    SCOPED_TRACE(words);
    ASSERT_NO_FATAL_FAILURE(Make({}, runtimeMachine));
    const ChildResult result = RunTallow(words, image);
    EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
    EXPECT_NE(result.Stdout.find(" Process completed.\n"), std::string::npos) << result.Stdout;
    EXPECT_EQ(TraceCount("(Tallow image written)"), 1u);
    EXPECT_NE(TraceCount("value=0x23 "), 0u);
    EXPECT_TRUE(Flash() == mFile.Data);
  }
}

// A Tallow image whose firmware is larger than the flash is for another
// machine: its packages cannot all lie inside this flash. The ROM-file
// checks refuse it, as they refuse a plain ROM file larger than the flash,
// before the firmware is handed a package or the whole image, whatever the
// words ask for. What counts is the platform firmware's rows: an EC module
// beside them adds nothing to that size.
TEST_F(TallowRunTest, AnImageLargerThanTheFlashIsRefused) {
  std::vector<BlockInfo> rows;
  const RomImage larger = BuildRomFromWords("--rom-size 4194304 --seed 7", &rows);
  const Bytes largerImage = BuildTallowImage(TallowSpecOfRom(larger.Data, rows, 512 * 1024));
  TallowImageSpec withEc = ThreePackages(mFile.Data);
  withEc.Modules.push_back({.Type = 2, .Name = "EC", .Description = "EC", .Packages = {{.Data = Bytes(0x100, 0xEC)}}});
  const Bytes withEcImage = BuildTallowImage(withEc);
  const struct {
    const char* Name;
    const Bytes& Image;
    const char* Values;
    const char* Words;
    int Status;
  } cases[] = {
      {"4 MiB, runtime request", largerImage, "0,2", "/B", 3},
      {"4 MiB, module by module", largerImage, "0,0", "/B", 3},
      {"4 MiB, capsule", largerImage, "0,0", "/CAPSULE", 3},
      {"2 MiB and an EC module, module by module", withEcImage, "0,0", "/ALL", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(Make({}, {"--tallow", "--tallow-values", c.Values}));
    const ChildResult result = RunTallow(c.Words, c.Image);
    EXPECT_EQ(result.ExitStatus, c.Status) << result.Stdout;
    if (c.Status == 0) {
      // The three parts and the EC's package.
      EXPECT_EQ(TraceCount("tallow iotrap"), 4u);
      continue;
    }
    EXPECT_NE(result.Stdout.find("\n3 - Error: ROM file size does not match existing BIOS size.\n"), std::string::npos)
        << result.Stdout;
    EXPECT_EQ(TraceCount("set method"), 0u);
    EXPECT_EQ(TraceCount("tallow iotrap"), 0u);
    EXPECT_FALSE(CapsulePending());
    EXPECT_TRUE(Flash() == mSystem.Data);
  }
}

// An update that carries some modules only: its platform firmware is
// smaller than the flash, and each package is written where it says. Two
// modules: the NVRAM's first block (64 KiB at the image's start, the region
// of the flash's first block: "/N"; new contents, as the tests' ROMs share
// their NVRAM) and the boot block's first 8 KiB (no block lies inside it,
// so the word of block type 0: "/B"). And the first two of the three parts,
// 1.25 MiB of the 2 MiB, on a machine that takes the whole image as a
// runtime request first. Bytes no named module covers stay as they were.
TEST_F(TallowRunTest, AnImageOfSomeModulesOnlyWritesThoseModules) {
  constexpr uint32_t kBoot = 0x1C0000;
  TallowImageSpec some;
  some.Modules = {
      {.Name = "NVSTART",
       .Description = "NVRAM start",
       .Packages = {{.Data = Bytes(0x10000, 0x4E), .FlashAddress = 0}}},
      {.Name = "BOOTSTART",
       .Description = "Boot start",
       .Packages = {{.Data = Bytes(mFile.Data.begin() + kBoot, mFile.Data.begin() + kBoot + 0x2000),
                     .FlashAddress = kBoot}}},
  };
  TallowImageSpec smaller = ThreePackages(mFile.Data);
  smaller.Modules.pop_back();
  const struct {
    const char* Name;
    const TallowImageSpec& Spec;
    const char* Values;
    const char* Words;
    std::vector<std::string> Written;  // the modules whose packages reach the flash
    size_t IoTraps;
    size_t WholeImageRequests;
  } cases[] = {
      {"two modules, all", some, "0,0", "/ALL", {"NVSTART", "BOOTSTART"}, 2, 0},
      {"two modules, the first's word", some, "0,0", "/N", {"NVSTART"}, 1, 0},
      {"two modules, the second's word", some, "0,0", "/B", {"BOOTSTART"}, 1, 0},
      {"1.25 MiB, runtime request then all", smaller, "0,2", "/ALL", {"PART0", "PART1"}, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(Make({}, {"--tallow", "--tallow-values", c.Values}));
    const ChildResult result = RunTallow(c.Words, BuildTallowImage(c.Spec));
    EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
    EXPECT_NE(result.Stdout.find(" Process completed.\n"), std::string::npos) << result.Stdout;
    EXPECT_EQ(TraceCount("tallow iotrap"), c.IoTraps);
    EXPECT_EQ(TraceCount("set method op-type 4 "), c.WholeImageRequests);
    Bytes expected = mSystem.Data;
    for (const TallowModuleSpec& module : c.Spec.Modules) {
      if (std::find(c.Written.begin(), c.Written.end(), module.Name) != c.Written.end()) {
        for (const TallowPackageSpec& package : module.Packages) {
          std::copy(package.Data.begin(), package.Data.end(), expected.begin() + package.FlashAddress);
        }
      }
    }
    EXPECT_NE(expected, mSystem.Data);
    EXPECT_TRUE(Flash() == expected);
  }
}

// "Press any key to reset." switches the machine off on a key only: at the
// end of input (a run from a script, </dev/null) no key came, so the machine
// stays on, the capsule stays pending for the next start and the run says
// so.
TEST_F(TallowRunTest, OnlyAKeySwitchesTheMachineOff) {
  const Bytes image = BuildTallowImage(ThreePackages(mFile.Data));
  const struct {
    const char* Name;
    const char* Input;
    size_t PowerOffs;
  } cases[] = {
      {"a key", "y", 1},
      {"end of input", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(Make());
    const ChildResult result = RunTallow("/CAPSULE", image, c.Input);
    EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
    EXPECT_NE(result.Stdout.find("Press any key to reset."), std::string::npos) << result.Stdout;
    EXPECT_EQ(result.Stdout.find("Error"), std::string::npos) << result.Stdout;
    EXPECT_EQ(result.Stdout.find(kPowerOffWarning) != std::string::npos, c.PowerOffs == 0) << result.Stdout;
    EXPECT_EQ(TraceCount("power-off"), c.PowerOffs);
    EXPECT_TRUE(Flash() == mSystem.Data);
    EXPECT_TRUE(CapsulePending());
  }
}

// Power lost at each package of a three-package run, or a package the
// firmware refuses: the run fails with its report, the packages before are
// in the flash, none after.
TEST_F(TallowRunTest, ARunCutShortKeepsThePackagesBeforeTheCut) {
  const Bytes image = BuildTallowImage(ThreePackages(mFile.Data));
  const uint32_t cuts[] = {0, 0xC0000, 0x140000, 0x200000};
  // A package the firmware refuses: its four values, the run's report.
  ASSERT_NO_FATAL_FAILURE(Make({{"tallow-refuse", "2 7 0x12 3"}}));
  const ChildResult refused = RunTallow("/ALL", image);
  EXPECT_EQ(refused.ExitStatus, kRuntimeFlashFail);
  EXPECT_NE(refused.Stdout.find(" Part 1 " + std::string(28, '.') +
                                " (100%)\n ERROR: Tallow Status          = 0x7\n"
                                " ERROR: Tallow Additional Data = 0x2\n ERROR: Tallow Terminal Line   = 0x12\n"
                                " ERROR: Tallow SE              = 0x2\nb0e6 - Error: Runtime flash fail.\n"),
            std::string::npos)
      << refused.Stdout;
  Bytes expected = mSystem.Data;
  std::copy(mFile.Data.begin(), mFile.Data.begin() + cuts[1], expected.begin());
  EXPECT_TRUE(Flash() == expected);
  // The last package never reached the firmware, and the window was closed
  // right after the refused one.
  const std::vector<std::string> events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "iotrap"), 2);
  const std::vector<std::string> trace = Trace();
  auto at = std::find_if(trace.begin(), trace.end(),
                         [](const std::string& line) { return line.rfind("tallow package 2:", 0) == 0; });
  at = std::find_if(at, trace.end(), [](const std::string& line) { return line.rfind("smi port=", 0) == 0; });
  ASSERT_NE(at, trace.end());
  EXPECT_EQ(at->rfind("smi port=0xb2 value=0x24 ", 0), 0u) << *at;

  // The SMIs up to the second package are the same in every run: the power
  // goes before the first package, after it and after the second.
  const std::vector<size_t> iotraps = IoTrapSmis();
  ASSERT_EQ(iotraps.size(), 2u);
  for (size_t applied = 0; applied < 3; applied++) {
    const size_t cut = applied == 0 ? iotraps[0] - 1 : iotraps[applied - 1];
    SCOPED_TRACE("power-cut " + std::to_string(cut));
    ASSERT_NO_FATAL_FAILURE(Make({{"power-cut", std::to_string(cut)}}));
    const ChildResult result = RunTallow("/ALL", image);
    EXPECT_EQ(result.ExitStatus, kRuntimeFlashFail);
    EXPECT_NE(result.Stdout.find("b0e6 - Error: Runtime flash fail.\n"), std::string::npos) << result.Stdout;
    expected = mSystem.Data;
    std::copy(mFile.Data.begin(), mFile.Data.begin() + cuts[applied], expected.begin());
    EXPECT_TRUE(Flash() == expected);
  }
}

// The firmware's refusals: a package it will not take (here one whose
// certificate does not match: SE 0x2) and a request for the whole image.
// The flash log's code holds no Tallow status: each is logged as 255.
TEST_F(TallowRunTest, RefusalsEndWithTheirStatusAndFlashLogCode255) {
  const Bytes image = BuildTallowImage(ThreePackages(mFile.Data));
  const struct {
    const char* Name;
    std::pair<std::string, std::string> Setting;
    const char* Words;
    int Status;
    const char* Report;
  } cases[] = {
      {"package refused for its certificate",
       {"tallow-refuse", "1 2 0 2"},
       "/ALL",
       kRuntimeFlashFail,
       " ERROR: Tallow SE              = 0x2\nb0e6 - Error: Runtime flash fail.\n"},
      {"capsule request refused",
       {"secure-flash-set-method", "refuse"},
       "/CAPSULE",
       45284 & 0xFF,
       "b0e4 - Error: Secure Flash ROM verify fail.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(Make({c.Setting}));
    const ChildResult result = RunTallow(c.Words, image);
    EXPECT_EQ(result.ExitStatus, c.Status) << result.Stdout;
    EXPECT_NE(result.Stdout.find(c.Report), std::string::npos) << result.Stdout;
    EXPECT_TRUE(Flash() == mSystem.Data);
    const std::vector<std::string> log = ReadFileLines(Machine + "/flash-log.txt");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(" code 255 "), std::string::npos) << log[0];
  }
}

}  // namespace KIV_TEST_FILE
