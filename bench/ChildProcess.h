// Runs a program as a child process for the benchmarks that measure whole
// processes, with the wall time, the CPU time and the peak memory the
// kernel reports for it.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace benchchild {

struct ChildRun {
  bool Ok = false;
  double WallSeconds = 0;
  double CpuSeconds = 0;
  long PeakKiB = 0;
  int ExitStatus = 0;
};

inline double Seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// The user and group a child runs as when it must not have root rights.
constexpr uid_t kUnprivilegedId = 65534;

// Starts the program with the words and the environment, its standard
// streams on /dev/null, and waits for it. An unprivileged child gives up
// root rights before the program starts, and does not start it when they
// cannot be given up.
inline ChildRun Spawn(const std::string& program, const std::vector<std::string>& words,
                      const std::vector<std::string>& environment, bool unprivileged = false) {
  std::vector<std::string> argvText = {program};
  argvText.insert(argvText.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& word : argvText) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> envText = environment;
  for (char** entry = environ; *entry != nullptr; entry++) {
    envText.push_back(*entry);
  }
  std::vector<char*> envp;
  for (std::string& entry : envText) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);

  ChildRun run;
  const auto start = std::chrono::steady_clock::now();
  // fork and not posix_spawn: a child that shares the parent's memory until
  // it starts the program inherits the parent's peak as its own maxrss; a
  // forked one only the pages the parent holds at the moment.
  const pid_t child = fork();
  if (child < 0) {
    return run;
  }
  if (child == 0) {
    const int input = open("/dev/null", O_RDONLY);
    const int output = open("/dev/null", O_WRONLY);
    if (input < 0 || output < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0) {
      _exit(127);
    }
    if (unprivileged) {
      if (geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedId) != 0 || setuid(kUnprivilegedId) != 0)) {
        _exit(127);
      }
      if (getuid() == 0 || geteuid() == 0 || getgid() == 0 || getegid() == 0) {
        _exit(127);
      }
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage = {};
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 127) {
    return run;
  }
  run.WallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.CpuSeconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  run.PeakKiB = usage.ru_maxrss;
  run.ExitStatus = WEXITSTATUS(status);
  run.Ok = true;
  return run;
}

}  // namespace benchchild
