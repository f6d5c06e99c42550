#include "SimMachine.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iterator>

#include "SimFirmware.h"
#include "SimHost.h"

namespace {

std::string mRoot;
int mTraceFd = -1;
bool mSyscallGuard = false;

// Lines wait here for SimFlushMachine. Bytes before mTraceFlushed are in the
// file, those from there to mTraceUsed not yet; a line is formatted behind
// mTraceUsed and counted only when whole. Only SimTrace moves both back to
// the start, mTraceUsed first, so a flush from a signal handler in between
// finds nothing to write.
constexpr size_t kTraceBufferSize = 64 * 1024;
static_assert(kTraceBufferSize >= 2 * kSimTraceLineLimit);
char mTraceBuffer[kTraceBufferSize];
std::atomic<size_t> mTraceUsed = 0;
std::atomic<size_t> mTraceFlushed = 0;
static_assert(std::atomic<size_t>::is_always_lock_free, "the trace is flushed from signal handlers");

constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction mActionsBeforeCrashFlush[std::size(kCrashSignals)];
bool mCrashFlushInstalled = false;

void FlushAndCrash(int signal, siginfo_t* info, void*) {
  SimFlushMachine();
  for (size_t i = 0; i < std::size(kCrashSignals); i++) {
    if (kCrashSignals[i] == signal) {
      sigaction(signal, &mActionsBeforeCrashFlush[i], nullptr);
    }
  }
  // A fault comes again when the instruction is retried on return; a signal
  // that was sent (abort's among them) is sent again, and waits until this
  // handler returns.
  if (info->si_code <= 0) {
    raise(signal);
  }
}

// Writes the lines held so far. Signals wait meanwhile: a handler that
// flushed too would write the same lines again.
void WriteTraceLines() {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
  const size_t used = mTraceUsed;
  for (size_t done = mTraceFlushed; mTraceFd >= 0 && done < used;) {
    const ssize_t written = write(mTraceFd, mTraceBuffer + done, used - done);
    if (written <= 0) {
      SimCannotRecord("its trace", written < 0 ? errno : ENOSPC);
    }
    done += static_cast<size_t>(written);
    mTraceFlushed = done;
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

void OpenTrace() {
  const std::string path = mRoot + "/trace.log";
  mTraceFd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (mTraceFd < 0) {
    fprintf(stderr, "simulated machine: cannot write %s: %s\n", path.c_str(), strerror(errno));
    _exit(125);
  }
  SimTrace("start syscall-guard %s", mSyscallGuard ? "on" : "off");
}

}  // namespace

bool SimMachineOpen(const char* directory) {
  SimMachineClose();
  char* resolved = realpath(directory, nullptr);
  if (resolved == nullptr) {
    return false;
  }
  struct stat info;
  const bool isDirectory = stat(resolved, &info) == 0 && S_ISDIR(info.st_mode);
  if (isDirectory) {
    mRoot = resolved;
  }
  free(resolved);
  if (!isDirectory) {
    return false;
  }
  SimResetHost();
  std::string error;
  if (!SimFirmwareOpen(mRoot, &error)) {
    fprintf(stderr, "simulated machine: %s\n", error.c_str());
    mRoot.clear();
    return false;
  }
  return true;
}

void SimMachineClose() {
  SimFlushMachine();
  SimFirmwareClose();
  if (mTraceFd >= 0) {
    close(mTraceFd);
  }
  mTraceFd = -1;
  mTraceUsed = 0;
  mTraceFlushed = 0;
  // The guard is noted per run: the next machine's run notes its own.
  mSyscallGuard = false;
  mRoot.clear();
}

const char* SimMachineRoot() { return mRoot.c_str(); }

bool SimMapPath(const char* machinePath, std::string* hostPath) {
  if (mRoot.empty() || machinePath == nullptr || machinePath[0] != '/') {
    errno = EACCES;
    return false;
  }
  for (const char* part = machinePath; (part = strstr(part, "..")) != nullptr; part += 2) {
    const bool starts = part == machinePath || part[-1] == '/';
    const bool ends = part[2] == '\0' || part[2] == '/';
    if (starts && ends) {
      errno = EACCES;
      return false;
    }
  }
  if (strncmp(machinePath, "/proc/self/", 11) == 0) {
    *hostPath = machinePath;
  } else {
    *hostPath = mRoot + machinePath;
  }
  return true;
}

void SimTrace(const char* format, ...) {
  if (mRoot.empty()) {
    return;
  }
  if (mTraceFd < 0) {
    OpenTrace();
  }
  size_t used = mTraceUsed;
  if (kTraceBufferSize - used < kSimTraceLineLimit) {
    WriteTraceLines();
    mTraceUsed = 0;
    mTraceFlushed = 0;
    used = 0;
  }
  va_list args;
  va_start(args, format);
  const size_t length = SimFormatTraceLine(mTraceBuffer + used, format, args);
  va_end(args);
  mTraceUsed = used + length;
}

void SimFlushMachine() {
  const int savedErrno = errno;
  WriteTraceLines();
  SimFirmwareWriteBack();
  errno = savedErrno;
}

// Only async-signal-safe calls.
void SimCannotRecord(const char* what, int error) {
  const char* reason = strerrordesc_np(error);
  if (reason == nullptr) {
    reason = "error";
  }
  for (const char* part : {"simulated machine: cannot write ", what, ": ", reason, "\n"}) {
    (void)!write(STDERR_FILENO, part, strlen(part));
  }
  _exit(125);
}

void SimFlushMachineOnCrash() {
  // Once: a second time would take this handler for the one before it.
  if (mCrashFlushInstalled) {
    return;
  }
  mCrashFlushInstalled = true;
  struct sigaction action = {};
  action.sa_sigaction = FlushAndCrash;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kCrashSignals); i++) {
    sigaction(kCrashSignals[i], &action, &mActionsBeforeCrashFlush[i]);
  }
}

void SimNoteSyscallGuard(bool installed) { mSyscallGuard = installed; }
