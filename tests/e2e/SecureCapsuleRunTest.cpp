// The capsule update through the simulated program on a machine whose
// firmware takes signed images only: the region words and "/CAPSULE" note
// the areas, upload the signed file once and commit the session once as a
// capsule; the prompt decides whether the machine is switched off. The
// firmware keeps the capsule pending, and the machine's next start writes
// the noted areas with the machine's holes kept. Refusals end with their
// report line and leave nothing pending and the flash as it was.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ImageRunTest.h"
#include "RegionFlash.h"

namespace KIV_TEST_FILE {

const std::string kShapeWords = "--rom-size 2097152";
const std::string kSystemWords = kShapeWords + " --seed 1 --holes 0x000F";
const std::string kFileWords = kShapeWords + " --seed 9 --holes 0x001E";
const std::vector<std::string> kSecureMachine = {"--secure-flash", "7,3"};
const char* const kCapsuleWords = "/p /b /capsule";
const char* const kPrompt = " System is going to reboot, are you ready? (Y/N)...";
constexpr uint32_t kSignatureByte = 40;

size_t CountLines(const std::vector<std::string>& lines, const std::string& start, const std::string& part = "") {
  size_t count = 0;
  for (const std::string& line : lines) {
    count += line.rfind(start, 0) == 0 && line.find(part) != std::string::npos ? 1 : 0;
  }
  return count;
}

class SecureCapsuleRunTest : public ImageRunTest {
 protected:
  // Starts the machine again, as mkmachine --boot does.
  void Boot() {
    const ChildResult booted = RunChild(KIV_FIXTURE_MKMACHINE_PATH, {"--boot", Machine});
    ASSERT_EQ(booted.ExitStatus, 0) << booted.Stderr;
  }

  bool Pending() const { return Exists("/pending-capsule.bin") || Exists("/pending-capsule.txt"); }
};

// The capsule run with each answer to the prompt: the session is the same,
// the answer decides the power-off; the capsule stays pending either way
// until the machine starts again. The plain program with the file alone
// (and "/q", "/jbc") takes the default words "/p /b /capsule /qzul": the
// same run, since a file without a QZ part gives the QZ upload nothing.
TEST_F(SecureCapsuleRunTest, CapsuleRunCommitsOnceAndAsksBeforeSwitchingOff) {
  const struct {
    const char* Name;
    const char* BuiltIn;  // empty: the plain program
    std::vector<std::string> Typed;
    const char* Input;
    bool Prompted;
    size_t PowerOffs;
  } cases[] = {
      {"answer yes", kCapsuleWords, {}, "y", true, 1},
      {"answer no", kCapsuleWords, {}, "n", true, 0},
      {"quiet", kCapsuleWords, {"/q"}, "", false, 1},
      {"default words, answer yes", "", {}, "y", true, 1},
      {"default words, answer no", "", {}, "N", true, 0},
      {"default words, quiet, no battery check", "", {"/q", "/jbc"}, "", false, 1},
  };
  const RomImage file = BuildRomFromWords(kFileWords + " --signed");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords, kSecureMachine));
    const ChildResult result = RunWith(c.BuiltIn, file.Data, c.Typed, c.Input);
    EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
    EXPECT_EQ(result.Stdout.find(kPrompt) != std::string::npos, c.Prompted) << result.Stdout;
    // A quiet run shows neither the prompt nor the progress.
    EXPECT_EQ(result.Stdout.find(" Loading File To Verify Memory ...... Done") != std::string::npos, c.Prompted);
    const std::vector<std::string> trace = Actions();
    EXPECT_EQ(CountLines(trace, "hxpr type 0x70 sub 8: "), 1u);
    EXPECT_EQ(CountLines(trace, "hxpr type 0x70 sub 8: ", "set method op-type 2 sections 0x3 size 0x200000, error 0"),
              1u);
    EXPECT_EQ(CountLines(trace, "hxpr type 0x70 sub 2: ", "piece 0x0+"), 1u) << "one upload";
    EXPECT_EQ(AsBytes(Read("/secure-image.bin")), file.Data);
    EXPECT_EQ(CountLines(trace, "power-off"), c.PowerOffs);
    EXPECT_EQ(Flash(), mSystem.Data) << "the firmware writes nothing before the next start";
    EXPECT_TRUE(Pending());
    // The firmware serves JEPT, but nothing asks it whether it does: the
    // JEPT item stays unselected and its set is never sent.
    EXPECT_EQ(CountLines(trace, "hxpr type 0x5d"), 0u);
    EXPECT_EQ(result.Stdout.find("Loading Command"), std::string::npos);
  }
}

// The next start applies the pending capsule: the file's main and boot
// blocks with the machine's holes kept, every other byte as it was.
TEST_F(SecureCapsuleRunTest, NextStartWritesTheNotedBlocksAndKeepsTheHoles) {
  const RomImage file = BuildRomFromWords(kFileWords + " --signed");
  ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords, kSecureMachine));
  const ChildResult result = RunWith(kCapsuleWords, file.Data, {}, "y");
  ASSERT_EQ(result.ExitStatus, 0) << result.Stdout;
  ASSERT_NO_FATAL_FAILURE(Boot());
  const Bytes bios(file.Data.begin() + file.BiosOffset, file.Data.begin() + file.BiosOffset + file.BiosSize);
  uint32_t checksumAt = 0;
  const Bytes expected = ExpectedRegionFlash(mSystem, file, bios, {0, 1}, mRows, 0, &checksumAt);
  EXPECT_EQ(FirstDifference(Flash(), expected, UINT32_MAX), std::string::npos);
  EXPECT_NE(Flash(), mSystem.Data);
  EXPECT_FALSE(Pending());
  const std::vector<std::string> trace = Trace();
  EXPECT_EQ(CountLines(trace, "start: pending capsule op-type 2 sections 0x3"), 1u);
  EXPECT_EQ(CountLines(trace, "start: pending update applied"), 1u);
  EXPECT_EQ(trace.back(), "start: pending update removed");
}

// A run that answered "no" leaves the capsule for the next run of the
// program, whose start applies it before the utility reads the flash.
TEST_F(SecureCapsuleRunTest, PendingCapsuleAppliedAtTheStartOfTheNextRun) {
  const RomImage file = BuildRomFromWords(kFileWords + " --signed");
  ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords, kSecureMachine));
  ASSERT_EQ(RunWith(kCapsuleWords, file.Data, {}, "n").ExitStatus, 0);
  ASSERT_TRUE(Pending());
  const ChildResult next = Run({"/?"});
  (void)next;
  EXPECT_FALSE(Pending());
  const std::vector<std::string> trace = Trace();
  size_t applied = 0;
  size_t firstSmiAfter = 0;
  for (size_t i = 0; i < trace.size(); i++) {
    applied = trace[i].rfind("start: pending update applied", 0) == 0 ? i : applied;
    firstSmiAfter = applied != 0 && firstSmiAfter == 0 && trace[i].rfind("smi ", 0) == 0 ? i : firstSmiAfter;
  }
  EXPECT_NE(applied, 0u);
  EXPECT_TRUE(firstSmiAfter == 0 || firstSmiAfter > applied);
  EXPECT_NE(Flash(), mSystem.Data);
}

// Each refusal: its status and report line, nothing pending, the flash as
// it was, before and after the next start.
TEST_F(SecureCapsuleRunTest, RefusalsReportAndLeaveNothingPending) {
  Bytes damaged = BuildRomFromWords(kFileWords + " --signed").Data;
  damaged[kSignatureByte] ^= 0x01;
  const Bytes signedFile = BuildRomFromWords(kFileWords + " --signed").Data;
  const Bytes unsignedFile = BuildRomFromWords(kFileWords).Data;
  const struct {
    const char* Name;
    std::vector<std::string> Machine;  // mkmachine's words
    FirmwareSettings Settings;
    const Bytes* File;
    const char* BuiltIn;
    int Status;
    const char* Line;
  } cases[] = {
      {"no policy",
       {},
       {},
       &unsignedFile,
       kCapsuleWords,
       21,
       "15 - Error: Secure Flash function is not supported on this platform.\n"},
      {"no capsule for the boot block",
       {"--secure-flash", "7,5"},
       {},
       &signedFile,
       kCapsuleWords,
       23,
       "17 - Error: Unsupported Secure Flash policy.\n"},
      {"no capsule for the main block",
       {"--secure-flash", "5,7"},
       {},
       &signedFile,
       kCapsuleWords,
       23,
       "17 - Error: Unsupported Secure Flash policy.\n"},
      {"damaged signature",
       kSecureMachine,
       {},
       &damaged,
       kCapsuleWords,
       24,
       "18 - Error: Secure Flash Rom Verify fail.\n"},
      {"session refused",
       kSecureMachine,
       {{"secure-flash-set-method", "refuse"}},
       &signedFile,
       kCapsuleWords,
       24,
       "18 - Error: Secure Flash Rom Verify fail.\n"},
      {"upload refused",
       kSecureMachine,
       {{"secure-flash-piece", "refuse"}},
       &signedFile,
       kCapsuleWords,
       29,
       "1d - Error: Failed to load image into memory.\n"},
      {"capsule alone",
       kSecureMachine,
       {},
       &signedFile,
       "/capsule",
       88,
       "58 - Error: Capsule command can not be used alone, must be used with\n the /p /b /n option.\n"},
      {"unsigned file",
       kSecureMachine,
       {},
       &unsignedFile,
       kCapsuleWords,
       24,
       "18 - Error: Secure Flash Rom Verify fail.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords, c.Machine));
    for (const auto& [key, value] : c.Settings) {
      ASSERT_TRUE(SetFirmwareSetting(Machine, key, value));
    }
    const ChildResult result = RunWith(c.BuiltIn, *c.File, {}, "y");
    EXPECT_EQ(result.ExitStatus, c.Status) << result.Stdout;
    EXPECT_NE(result.Stdout.find(c.Line), std::string::npos) << result.Stdout;
    EXPECT_EQ(result.Stdout.find(kPrompt), std::string::npos);
    EXPECT_EQ(CountLines(Actions(), "power-off"), 0u);
    EXPECT_FALSE(Pending());
    ASSERT_NO_FATAL_FAILURE(Boot());
    EXPECT_EQ(Flash(), mSystem.Data);
  }
}

// Once the firmware has accepted the capsule it is pending until the machine
// is switched off, whatever ends the run: a "no", a stop signal at the
// power-off prompt, right after a "yes" or at the last SMI before the
// switch-off, flash access refused back after the prompt. Each such end
// says so with the power-off warning, on a line of its own, and a status
// that does not claim that nothing happened, the flash log records no
// cancel, and the next start applies the capsule; a "yes" switches the
// machine off even when the access was refused back.
TEST_F(SecureCapsuleRunTest, AcceptedCapsuleIsReportedPendingOnEveryWayOut) {
  const RomImage file = BuildRomFromWords(kFileWords + " --signed");
  ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords, kSecureMachine));
  ASSERT_EQ(RunWith(kCapsuleWords, file.Data, {}, "y").ExitStatus, 0);
  // The SMIs around the prompt: the flash given back before it and taken
  // again after it; and the last before the switch-off.
  size_t smi = 0;
  size_t committed = 0;
  size_t givenBack = 0;
  size_t takenAgain = 0;
  size_t beforeOff = 0;
  for (const std::string& line : Trace()) {
    if (line.rfind("smi port=", 0) == 0) {
      smi++;
      const bool after = committed != 0;
      givenBack = after && givenBack == 0 && line.find(" value=0x24 ") != std::string::npos ? smi : givenBack;
      takenAgain = after && takenAgain == 0 && line.find(" value=0x20 ") != std::string::npos ? smi : takenAgain;
    }
    committed = committed == 0 && line.rfind("hxpr type 0x70 sub 8: ", 0) == 0 ? smi : committed;
    beforeOff = line == "power-off" ? smi : beforeOff;
  }
  ASSERT_TRUE(committed != 0 && committed < givenBack && givenBack < takenAgain && takenAgain < beforeOff);
  ASSERT_EQ(SmiAfterKey(), takenAgain);
  const Bytes bios(file.Data.begin() + file.BiosOffset, file.Data.begin() + file.BiosOffset + file.BiosSize);
  uint32_t checksumAt = 0;
  const Bytes applied = ExpectedRegionFlash(mSystem, file, bios, {0, 1}, mRows, 0, &checksumAt);
  const std::string warning = " WARNING !!\n  System must power-off to have the changes which take effect!\n";
  const struct {
    const char* Name;
    FirmwareSettings Settings;
    const char* Input;
    size_t PowerOffs;
  } cases[] = {
      {"answer no", {}, "n", 0},
      {"stopped at the prompt", {{"stop-signal", "15@" + std::to_string(givenBack)}}, "y", 0},
      {"stopped after the yes", {{"stop-signal", "2@" + std::to_string(takenAgain)}}, "y", 0},
      {"stopped right before the switch-off", {{"stop-signal", "15@" + std::to_string(beforeOff)}}, "y", 0},
      {"flash refused back, answer no", {{"fail-smi", std::to_string(takenAgain)}}, "n", 0},
      {"flash refused back, answer yes", {{"fail-smi", std::to_string(takenAgain)}}, "y", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(MakeMachine(kSystemWords, kSecureMachine));
    for (const auto& [key, value] : c.Settings) {
      ASSERT_TRUE(SetFirmwareSetting(Machine, key, value));
    }
    const ChildResult result = RunWith(kCapsuleWords, file.Data, {}, c.Input);
    EXPECT_EQ(result.ExitStatus, 0) << result.Stdout;
    EXPECT_NE(result.Stdout.find(kPrompt), std::string::npos) << result.Stdout;
    EXPECT_EQ(result.Stdout.find("Error"), std::string::npos) << result.Stdout;
    EXPECT_EQ(result.Stdout.find("\n" + warning) != std::string::npos, c.PowerOffs == 0) << result.Stdout;
    EXPECT_EQ(CountLines(Actions(), "power-off"), c.PowerOffs);
    EXPECT_TRUE(Pending());
    EXPECT_EQ(Read("/flash-log.txt").find("cancelled"), std::string::npos) << Read("/flash-log.txt");
    // The next start applies it, whichever way the run ended.
    EXPECT_EQ(Flash(), mSystem.Data);
    ASSERT_NO_FATAL_FAILURE(Boot());
    EXPECT_FALSE(Pending());
    EXPECT_EQ(FirstDifference(Flash(), applied, UINT32_MAX), std::string::npos);
  }
}

}  // namespace
