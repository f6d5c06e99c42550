// mkrom [options] FILE: writes a ROM image for tests, benchmarks and
// simulated machines, and prints where its parts lie.
#include <stdio.h>

#include <string>
#include <vector>

#include "MkromCommand.h"

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  std::string layout, text;
  const int status = RunMkrom(words, &layout, &text);
  fputs(layout.c_str(), stdout);
  fputs(text.c_str(), stderr);
  return status;
}
