// mkmachine DIR: makes a simulated machine for the simulated program
// (MOVRANE_SIM_MACHINE=DIR).
#include <stdio.h>

#include <string>
#include <vector>

#include "MkmachineCommand.h"

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  std::string text;
  const int status = RunMkmachine(words, &text);
  fputs(text.c_str(), stderr);
  return status;
}
