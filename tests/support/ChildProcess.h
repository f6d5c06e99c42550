// Runs a program as a child process with the given words, standard input
// from a text (end of input after it), and collects what it printed and how
// it ended. A build whose programs need an emulator runs them through it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

struct ChildResult {
  int ExitStatus = -1;  // -1 when the child did not exit normally
  std::string Stdout;
  std::string Stderr;
};

struct ChildOptions {
  std::string Stdin;                     // fed to the child, then end of input
  bool DropRoot = false;                 // run as an unprivileged user when run as root
  std::vector<std::string> Environment;  // NAME=value words added to the environment
  std::vector<int> Closed;               // standard descriptors (0, 1, 2) the child starts without
  std::string WorkingDirectory;          // where the child starts ("": where the test runs)
  int TimeoutSeconds = 60;
  // Standard output's reader goes away once it has read this text, as
  // `| head` does ("": before the child starts); none: it reads to the end.
  // The pipe then holds one page, so the child is at most that far on when
  // its reader goes.
  std::optional<std::string> StdoutClosedAfter;
};

ChildResult RunChild(const std::string& program, const std::vector<std::string>& words,
                     const ChildOptions& options = {});

// A child the test talks to while it runs: its standard input stays open,
// so that a prompt waits, until Finish. The child starts with the default
// handling of the signals that stop a run and of SIGPIPE, as a shell starts
// it, whatever the test inherited.
class RunningChild {
 public:
  RunningChild(const std::string& program, const std::vector<std::string>& words, const ChildOptions& options = {});
  // A child still running is killed.
  ~RunningChild();
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  // Collects output until standard output holds the text; false when the
  // child's output ends or the timeout passes first.
  bool WaitForStdout(const std::string& text);
  void Signal(int signal) const;
  // Feeds the options' Stdin, then end of input; collects the rest of the
  // output and how the child ended.
  ChildResult Finish();

 private:
  // Moves output (and input being fed) until standard output holds the
  // text, or with none until the child closes its outputs; false when that
  // does not happen before the timeout.
  bool Pump(const std::string* untilStdoutHolds);

  pid_t mPid = -1;
  int mIn = -1;
  int mOut = -1;
  int mErr = -1;
  bool mFeeding = false;  // the input is being written, then closed
  size_t mWritten = 0;
  long mDeadline = 0;
  ChildOptions mOptions;
  ChildResult mResult;
};
