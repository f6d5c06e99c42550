// mkmachine DIR: makes a simulated machine for the simulated program
// (MOVRANE_SIM_MACHINE=DIR). mkmachine --boot DIR: starts the machine, so
// that its firmware applies what the last run left pending.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "MkmachineCommand.h"
#include "SimMachine.h"
#include "SimSecureFlash.h"

namespace {

int BootMachine(const char* directory) {
  if (!SimMachineOpen(directory)) {
    fprintf(stderr, "mkmachine: %s is not a simulated machine\n", directory);
    return 1;
  }
  SimApplyPendingUpdate();
  SimMachineClose();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--boot") == 0) {
    return BootMachine(argv[2]);
  }
  const std::vector<std::string> words(argv + 1, argv + argc);
  std::string text;
  const int status = RunMkmachine(words, &text);
  fputs(text.c_str(), stderr);
  return status;
}
