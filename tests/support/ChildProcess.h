// Runs a program as a child process with the given words, standard input
// from a text (end of input after it), and collects what it printed and how
// it ended. A build whose programs need an emulator runs them through it.
#pragma once

#include <string>
#include <vector>

struct ChildResult {
  int ExitStatus = -1;  // -1 when the child did not exit normally
  std::string Stdout;
  std::string Stderr;
};

struct ChildOptions {
  std::string Stdin;                    // fed to the child, then end of input
  bool DropRoot = false;                // run as an unprivileged user when run as root
  std::vector<std::string> Environment;  // NAME=value words added to the environment
  int TimeoutSeconds = 60;
};

ChildResult RunChild(const std::string& program, const std::vector<std::string>& words,
                     const ChildOptions& options = {});
