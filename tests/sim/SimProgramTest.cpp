// The simulated program's main run twice in one process, on two machines,
// with the one reset a test fixture makes between the runs: the second run
// must do exactly what the program does as the first run of a fresh
// process. A package whose run state the reset misses shows up here as a
// second run that prints, flashes or asks the firmware otherwise.
#include <gtest/gtest.h>

#include <setjmp.h>

#include <string>
#include <vector>

#include "ChildProcess.h"
#include "KivHookTables.h"
#include "MachineBuilder.h"
#include "MkmachineCommand.h"
#include "MkromCommand.h"
#include "OsServiceHub.h"
#include "SimHost.h"
#include "SimMachine.h"
#include "SimProgram.h"
#include "TempTree.h"
#include "TestFiles.h"

namespace KIV_TEST_FILE {

jmp_buf mExitJump;
int mExitStatus = -1;

// What a run leaves behind: how it ended, what it printed, and the
// machine's files that a run changes.
struct RunOutcome {
  int ExitStatus = -1;
  std::string Output;
  std::vector<std::string> Files;
};

const std::vector<std::string> kMachineFiles = {
    "/flash.bin",
    "/trace.log",
    "/secure-image.bin",
    "/pending-capsule.bin",
    "/pending-capsule.txt",
    "/flash-log.txt",
    "/proc/sys/kernel/watchdog",
    "/pending-qz-capsule.bin",
    "/pending-qz-capsule.txt",
};

// The flash log's lines without their leading time stamps: two runs meet
// the clock at different seconds (the 32-bit program runs emulated).
std::string WithoutTimeStamps(const std::string& log) {
  std::string kept;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    end = end == std::string::npos ? log.size() : end + 1;
    const size_t blank = log.find(' ', start);
    const size_t from = blank < end ? blank : start;
    kept += log.substr(from, end - from);
    start = end;
  }
  return kept;
}

class SimProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mRoot = MakeTempDirectory("kiv-program");
    ASSERT_NE(mRoot, "");
  }
  void TearDown() override {
    ResetCoreState();
    InstallOsServices(nullptr);
    InstallHostOperations(nullptr);
    InstallHookTables(nullptr);
    RemoveTree(mRoot);
  }

  // A machine of mkmachine's words, and a ROM file of mkrom's, under the
  // test's directory.
  std::string Machine(const std::string& name, std::vector<std::string> words) {
    const std::string path = mRoot + "/" + name;
    words.push_back(path);
    std::string text;
    EXPECT_EQ(RunMkmachine(words, &text), 0) << text;
    return path;
  }
  std::string RomFile(const std::string& name, std::vector<std::string> words) {
    const std::string path = mRoot + "/" + name;
    words.push_back(path);
    std::string layout;
    std::string text;
    EXPECT_EQ(RunMkrom(words, &layout, &text), 0) << text;
    return path;
  }

  static RunOutcome Outcome(const std::string& machine, int status, std::string output) {
    RunOutcome outcome{status, std::move(output), {}};
    for (const std::string& file : kMachineFiles) {
      const std::string text = PathExists(machine + file) ? ReadFileText(machine + file) : "(none)";
      outcome.Files.push_back(file == "/flash-log.txt" ? WithoutTimeStamps(text) : text);
    }
    return outcome;
  }

  // The program's main in this process, on the machine, after the one reset
  // a fixture makes; its exit is caught where the real one ends the process.
  RunOutcome RunHere(const std::string& machine, std::vector<std::string> words) {
    ResetCoreState();
    words.insert(words.begin(), KIV_SIM_PROGRAM_PATH);
    std::vector<char*> argv;
    for (std::string& word : words) {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    mHost = kSimHostOperations;
    mHost.ExitProcess = [](int status) {
      SimTrace("exit %d", status);
      SimFlushMachine();
      mExitStatus = status;
      longjmp(mExitJump, 1);
    };
    mExitStatus = -1;
    const std::string output = CaptureStream(stdout, [&] {
      if (setjmp(mExitJump) == 0) {
        mExitStatus =
            SimProgramMain(machine.c_str(), &mHost, &kKivHookTables, static_cast<int>(argv.size() - 1), argv.data());
      }
    });
    // What the process's end would let go of, while the machine is there.
    ResetCoreState();
    SimMachineClose();
    return Outcome(machine, mExitStatus, output);
  }

  // The program as a process of its own: a first run.
  static RunOutcome RunFresh(const std::string& machine, const std::vector<std::string>& words) {
    ChildOptions options;
    options.Environment = {"MOVRANE_SIM_MACHINE=" + machine};
    const ChildResult result = RunChild(KIV_SIM_PROGRAM_PATH, words, options);
    EXPECT_EQ(result.Stderr, "");
    return Outcome(machine, result.ExitStatus, result.Stdout);
  }

  std::string mRoot;
  HostOperations mHost = {};
};

TEST_F(SimProgramTest, SecondRunInOneProcessBehavesAsAFirstRun) {
  // Two machines of 2 MiB whose firmware takes signed images only, with
  // other ROMs and other files. The first lends its buffer through the
  // secure SMM mailbox and refuses the capsule once the file is up: its
  // run ends with the failure, where a run leaves the most behind. The
  // second takes the capsule and is switched off. It is made twice, one
  // copy for the run in this process and one for the fresh process.
  const std::vector<std::string> kFirstMachine = {
      "--secure-flash", "7,3", "--mailbox", "2", "--rom", "--rom-size 2097152 --seed 1"};
  const std::vector<std::string> kSecondMachine = {"--secure-flash", "7,3", "--rom",
                                                   "--rom-size 2097152 --seed 3 --holes 0x000F"};
  const std::string first = Machine("first", kFirstMachine);
  ASSERT_TRUE(SetFirmwareSetting(first, "secure-flash-set-method", "refuse"));
  const std::string second = Machine("second", kSecondMachine);
  const std::string fresh = Machine("fresh", kSecondMachine);
  const std::string firstFile = RomFile("first.rom", {"--rom-size", "2097152", "--seed", "2", "--signed"});
  const std::string secondFile =
      RomFile("second.rom", {"--rom-size", "2097152", "--seed", "4", "--holes", "0x001E", "--signed"});
  ASSERT_FALSE(HasFailure());

  const RunOutcome firstRun = RunHere(first, {firstFile, "/q"});
  ASSERT_NE(firstRun.ExitStatus, 0) << firstRun.Output;
  const RunOutcome secondRun = RunHere(second, {secondFile, "/q", "/jbc"});
  const RunOutcome freshRun = RunFresh(fresh, {secondFile, "/q", "/jbc"});

  EXPECT_EQ(freshRun.ExitStatus, 0) << freshRun.Output;
  EXPECT_NE(freshRun.Files[2], "(none)") << "the signed file was uploaded";
  EXPECT_EQ(secondRun.ExitStatus, freshRun.ExitStatus);
  EXPECT_EQ(secondRun.Output, freshRun.Output);
  for (size_t i = 0; i < kMachineFiles.size(); i++) {
    SCOPED_TRACE(kMachineFiles[i]);
    // The trace is compared as text, the flash as a verdict.
    if (kMachineFiles[i] == "/trace.log") {
      EXPECT_EQ(secondRun.Files[i], freshRun.Files[i]);
    } else {
      EXPECT_TRUE(secondRun.Files[i] == freshRun.Files[i]);
    }
  }
}

}  // namespace KIV_TEST_FILE
