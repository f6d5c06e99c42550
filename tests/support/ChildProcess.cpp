/*
 * Runs a test's child program over three pipes and collects its output and exit status. The
 * constructor makes the pipes and forks, and ExecChild wires them to the child's standard
 * descriptors, restores default signal handling, optionally drops root, adds environment entries
 * and execs the program directly or through the build's emulator. The parent keeps the write end
 * of standard input and the read ends of both outputs. Pump polls them and appends output to
 * mResult, but writes options.Stdin only after Finish sets mFeeding. Finish drains the outputs,
 * waits for the exit and records the status; the destructor kills a child still running.
 */
#include "ChildProcess.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The user and group id that the child switches to when DropRoot applies and the test runs as
// root.
constexpr uid_t kNobody = 65534;
// A pipe of one page, read in small pieces, for a reader that goes away.
constexpr int kClosingPipeSize = 4096;
// This read size is used only for standard output when StdoutClosedAfter is set, so the closing
// text is found within 64 bytes of its arrival.
constexpr size_t kClosingReadSize = 64;
// Each of these signals is reset to its default handler and unblocked in the child, whatever
// handlers and mask the test passed on through fork.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Setting the descriptor to -1 makes repeated calls harmless, so Finish and the destructor can
// both close the same members.
void CloseDescriptor(int& fd) {
  if (fd >= 0) {
    close(fd);
  }
  fd = -1;
}

// A 64-bit program (the host tools' tree's) runs on the 64-bit kernel
// without the build's emulator.
bool IsElf64(const std::string& program) {
  unsigned char head[5] = {};
  const int fd = open(program.c_str(), O_RDONLY | O_CLOEXEC);
  // A short read or a file that cannot be opened counts as not 64-bit, so such a program is
  // started through the emulator.
  const bool read = fd >= 0 && ::read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head);
  if (fd >= 0) {
    close(fd);
  }
  // The fifth byte is the ELF class byte, and 2 means a 64-bit object.
  return read && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F' && head[4] == 2;
}

[[noreturn]] void ExecChild(const std::string& program, const std::vector<std::string>& words,
                            const ChildOptions& options, int in[2], int out[2], int err[2]) {
  // The pipe ends are duplicated onto 0, 1 and 2 before the originals are closed, so the standard
  // descriptors stay open.
  dup2(in[0], STDIN_FILENO);
  dup2(out[1], STDOUT_FILENO);
  dup2(err[1], STDERR_FILENO);
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
  // This runs after the dup2 calls, so for example Closed {1} leaves the child with no standard
  // output at all.
  for (int fd : options.Closed) close(fd);
  // A failed chdir exits with 127, the same status as a failed exec, so the parent cannot tell the
  // two apart.
  if (!options.WorkingDirectory.empty() && chdir(options.WorkingDirectory.c_str()) != 0) _exit(127);
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : kStopSignals) {
    ::signal(signal, SIG_DFL);
    sigaddset(&stops, signal);
  }
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
  // The tests ignore SIGPIPE for themselves (a child may go before its
  // input is written).
  ::signal(SIGPIPE, SIG_DFL);
  // The build tree may lie below a directory only root can enter (a
  // private temporary directory): the program is opened before the rights
  // are dropped and, when nobody cannot reach it by its path, run through
  // that descriptor.
  std::string path = program;
  if (options.DropRoot && geteuid() == 0) {
    // The program is opened before setuid, so the descriptor still works after the rights are
    // dropped even when the path itself cannot be reached.
    const int programFd = open(program.c_str(), O_RDONLY);
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(127);
    if (programFd >= 0 && access(program.c_str(), R_OK | X_OK) != 0) {
      path = "/proc/self/fd/" + std::to_string(programFd);
    } else if (programFd >= 0) {
      close(programFd);
    }
  }
  for (const std::string& entry : options.Environment) {
    // putenv stores the pointer, not a copy, and the options' strings live until execv replaces
    // the process.
    putenv(const_cast<char*>(entry.c_str()));
  }
  std::vector<char*> argv;
  // The choice depends on the original path, which this process could open before the rights were
  // dropped.
  const std::string emulator = IsElf64(program) ? std::string() : std::string(KIV_PROGRAM_EMULATOR);
  if (!emulator.empty()) {
    argv.push_back(const_cast<char*>(emulator.c_str()));
  }
  argv.push_back(const_cast<char*>(emulator.empty() ? program.c_str() : path.c_str()));
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  execv(emulator.empty() ? path.c_str() : argv[0], argv.data());
  _exit(127);
}

}  // namespace

RunningChild::RunningChild(const std::string& program, const std::vector<std::string>& words,
                           const ChildOptions& options)
    : mOptions(options) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) {
    return;
  }
  // While SIGPIPE is ignored, a write to a child that has already exited fails with an error
  // instead of ending the test.
  signal(SIGPIPE, SIG_IGN);
  if (options.StdoutClosedAfter) {
    (void)fcntl(out[0], F_SETPIPE_SZ, kClosingPipeSize);
  }
  // One deadline covers the whole run, so the time spent in WaitForStdout counts against Pump's
  // limit in Finish.
  mDeadline = time(nullptr) + options.TimeoutSeconds;
  const pid_t pid = fork();
  if (pid == 0) {
    ExecChild(program, words, mOptions, in, out, err);
  }
  // The parent closes the child's ends, so its reads see end of file once the child closes its
  // outputs.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  mIn = in[1];
  mOut = out[0];
  mErr = err[0];
  // When fork fails, mPid stays -1, so Finish returns a result with ExitStatus -1 and empty
  // output.
  if (pid < 0) {
    CloseDescriptor(mIn);
    CloseDescriptor(mOut);
    CloseDescriptor(mErr);
    return;
  }
  mPid = pid;
  // An empty StdoutClosedAfter text means the reader is gone before the child writes anything.
  if (options.StdoutClosedAfter && options.StdoutClosedAfter->empty()) {
    CloseDescriptor(mOut);
  }
}

RunningChild::~RunningChild() {
  if (mPid > 0) {
    kill(mPid, SIGKILL);
    waitpid(mPid, nullptr, 0);
  }
  CloseDescriptor(mIn);
  CloseDescriptor(mOut);
  CloseDescriptor(mErr);
}

bool RunningChild::Pump(const std::string* untilStdoutHolds) {
  const auto reached = [&] {
    return untilStdoutHolds != nullptr && mResult.Stdout.find(*untilStdoutHolds) != std::string::npos;
  };
  while ((mOut >= 0 || mErr >= 0) && !reached()) {
    pollfd fds[3];
    int n = 0;
    if (mOut >= 0) fds[n++] = {mOut, POLLIN, 0};
    if (mErr >= 0) fds[n++] = {mErr, POLLIN, 0};
    if (mFeeding && mIn >= 0) fds[n++] = {mIn, POLLOUT, 0};
    // The deadline is checked after each poll, and poll waits at most one second, so a timeout is
    // noticed within about a second.
    if (poll(fds, static_cast<nfds_t>(n), 1000) < 0 || time(nullptr) > mDeadline) {
      return false;
    }
    for (int i = 0; i < n; i++) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == mIn) {
        const std::string& input = mOptions.Stdin;
        // A partial write advances mWritten. An error, such as a closed pipe while SIGPIPE is
        // ignored, or the last byte written closes the pipe, which gives the child end of input.
        const ssize_t w = write(mIn, input.data() + mWritten, input.size() - mWritten);
        if (w > 0) mWritten += static_cast<size_t>(w);
        if (w <= 0 || mWritten == input.size()) {
          CloseDescriptor(mIn);
        }
        continue;
      }
      const bool out = fds[i].fd == mOut;
      // Output read before a reader goes away is taken in small pieces:
      // the child is then hardly further on than the text.
      const bool closing = out && mOptions.StdoutClosedAfter;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, closing ? kClosingReadSize : sizeof buffer);
      std::string& sink = out ? mResult.Stdout : mResult.Stderr;
      if (got > 0) {
        sink.append(buffer, static_cast<size_t>(got));
      }
      // End of file or a read error closes that stream. Closing standard output once its text has
      // arrived imitates a reader that has left.
      if (got <= 0 || (closing && sink.find(*mOptions.StdoutClosedAfter) != std::string::npos)) {
        CloseDescriptor(out ? mOut : mErr);
      }
    }
  }
  // With no text to wait for, this is true once both outputs have closed. With a text, it is true
  // only if that text was found.
  return untilStdoutHolds == nullptr || reached();
}

bool RunningChild::WaitForStdout(const std::string& text) { return mPid > 0 && Pump(&text); }

void RunningChild::Signal(int signal) const {
  if (mPid > 0) {
    kill(mPid, signal);
  }
}

// A child that never started, or was already finished, returns the stored result unchanged.
ChildResult RunningChild::Finish() {
  if (mPid <= 0) {
    return mResult;
  }
  mFeeding = true;
  // When Stdin is empty the pipe is closed at once, so Pump never polls it.
  if (mOptions.Stdin.empty()) {
    CloseDescriptor(mIn);
  }
  (void)Pump(nullptr);
  CloseDescriptor(mIn);
  CloseDescriptor(mOut);
  CloseDescriptor(mErr);
  int status = 0;
  // After output ends, a second deadline starts from a fresh TimeoutSeconds. A child that outlives
  // it is killed and keeps ExitStatus -1.
  const time_t deadline = time(nullptr) + mOptions.TimeoutSeconds;
  pid_t ended;
  while ((ended = waitpid(mPid, &status, WNOHANG)) == 0) {
    if (time(nullptr) > deadline) {
      kill(mPid, SIGKILL);
      waitpid(mPid, &status, 0);
      mPid = -1;
      return mResult;
    }
    usleep(10000);
  }
  mPid = -1;
  // A child ended by a signal also keeps ExitStatus -1.
  if (ended > 0 && WIFEXITED(status)) {
    mResult.ExitStatus = WEXITSTATUS(status);
  }
  return mResult;
}

ChildResult RunChild(const std::string& program, const std::vector<std::string>& words, const ChildOptions& options) {
  return RunningChild(program, words, options).Finish();
}
