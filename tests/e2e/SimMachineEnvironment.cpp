// Every end-to-end test process gets a default simulated machine, made by
// mkmachine, in MOVRANE_SIM_MACHINE: the programs the tests run act on it
// and never on the machine running the tests. A test that needs another
// machine names its own in the child's environment. KIV_E2E_MAILBOX makes
// it a mailbox machine (SimulatedMachine.h).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "ChildProcess.h"
#include "SimulatedMachine.h"
#include "TempTree.h"

namespace {

class SimMachineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Without a machine no test here can run; failing the environment
    // would only mark them skipped, so end the process as a failure.
    mMachine = MakeTempDirectory("kiv-e2e-machine");
    if (mMachine.empty()) {
      fprintf(stderr, "cannot make a directory for the simulated machine\n");
      exit(1);
    }
    const ChildResult made = RunChild(KIV_MKMACHINE_PATH, SuiteMachine(mMachine));
    if (made.ExitStatus != 0) {
      fprintf(stderr, "mkmachine failed (%d): %s\n", made.ExitStatus, made.Stderr.c_str());
      exit(1);
    }
    setenv("MOVRANE_SIM_MACHINE", mMachine.c_str(), 1);
  }

  void TearDown() override {
    unsetenv("MOVRANE_SIM_MACHINE");
    RemoveTree(mMachine);
  }

 private:
  std::string mMachine;
};

[[maybe_unused]] ::testing::Environment* const kSimMachineEnvironment =
    ::testing::AddGlobalTestEnvironment(new SimMachineEnvironment);

}  // namespace
