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

#include <iterator>

#include "SimFirmware.h"
#include "SimHost.h"

namespace {

std::string mRoot;
int mTraceFd = -1;
bool mSyscallGuard = false;
bool mHoldRecord = false;
// The lines a machine that holds its record has not yet written.
std::string mHeldTrace;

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

// Whole lines, in one write as a rule: the file is appended to, so a
// program killed between two lines leaves every line before.
void WriteTraceLines(const char* lines, size_t length) {
  for (size_t done = 0; done < length;) {
    const ssize_t written = write(mTraceFd, lines + done, length - done);
    if (written <= 0) {
      SimCannotRecord("its trace", written < 0 ? errno : ENOSPC);
    }
    done += static_cast<size_t>(written);
  }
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

bool SimMachineOpen(const char* directory, const SimMachineOptions& options) {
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
  mHoldRecord = options.HoldRecord;
  std::string error;
  if (!SimFirmwareOpen(mRoot, &error)) {
    fprintf(stderr, "simulated machine: %s\n", error.c_str());
    mRoot.clear();
    mHoldRecord = false;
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
  // The guard is noted per run: the next machine's run notes its own.
  mSyscallGuard = false;
  mHoldRecord = false;
  mHeldTrace = std::string();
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
  char line[kSimTraceLineLimit];
  va_list args;
  va_start(args, format);
  const size_t length = SimFormatTraceLine(line, format, args);
  va_end(args);
  // The callers trace a failure before they return its errno.
  const int savedErrno = errno;
  if (mHoldRecord) {
    mHeldTrace.append(line, length);
  } else {
    WriteTraceLines(line, length);
  }
  errno = savedErrno;
}

bool SimMachineWritesThrough() { return !mHoldRecord; }

// Where the machine writes through, every trace line and every change of
// the flash went to its file as it was made, and this finds nothing left.
void SimFlushMachine() {
  const int savedErrno = errno;
  if (!mHeldTrace.empty()) {
    WriteTraceLines(mHeldTrace.data(), mHeldTrace.size());
    mHeldTrace.clear();
  }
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
