// Every end-to-end test process gets a default simulated machine, made by
// mkmachine, in MOVRANE_SIM_MACHINE: the programs the tests run act on it
// and never on the machine running the tests. A test that needs another
// machine names its own in the child's environment. KIV_E2E_MAILBOX makes
// it a mailbox machine (SimulatedMachine.h).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "SimulatedMachine.h"
#include "TempTree.h"

namespace {

class SimMachineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Without a machine no test here can run; failing the environment
    // would only mark them skipped, so end the process as a failure.
    mDirectory = MakeTempDirectory("kiv-e2e-machine");
    if (mDirectory.empty()) {
      fprintf(stderr, "cannot make a directory for the simulated machine\n");
      exit(1);
    }
    // Tests that run the program as an unprivileged user reach the machine
    // through this folder.
    chmod(mDirectory.c_str(), 0755);
    mMachine = mDirectory + "/machine";
    const std::string error = MakeMachineAt(mMachine, SuiteMachine());
    if (!error.empty()) {
      fprintf(stderr, "%s\n", error.c_str());
      exit(1);
    }
    setenv("MOVRANE_SIM_MACHINE", mMachine.c_str(), 1);
  }

  void TearDown() override {
    unsetenv("MOVRANE_SIM_MACHINE");
    RemoveTree(mDirectory);
  }

 private:
  std::string mDirectory;
  std::string mMachine;
};

[[maybe_unused]] ::testing::Environment* const kSimMachineEnvironment =
    ::testing::AddGlobalTestEnvironment(new SimMachineEnvironment);

}  // namespace
