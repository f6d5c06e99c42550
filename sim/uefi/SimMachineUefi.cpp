// The simulated machine in the UEFI test build: a directory on the test
// disk. The trace's lines are held in memory and appended to trace.log at
// the machine's flush, with the flash's changes; nothing else of the host
// (paths, signals, the syscall guard) exists here.
#include <stdarg.h>
#include <stdio.h>

#include "SimFirmware.h"
#include "SimMachine.h"

namespace {

constinit std::string mRoot;
constinit std::string mTrace;  // lines not yet in trace.log
constinit bool mTraceStarted = false;

}  // namespace

// The record is held whatever the options say.
bool SimMachineOpen(const char* directory, const SimMachineOptions&) {
  SimMachineClose();
  mRoot = directory;
  std::string error;
  if (!SimFirmwareOpen(mRoot, &error)) {
    printf("simulated machine: %s\n", error.c_str());
    mRoot.clear();
    return false;
  }
  return true;
}

void SimMachineClose() {
  SimFlushMachine();
  SimFirmwareClose();
  mTrace.clear();
  mTraceStarted = false;
  mRoot.clear();
}

const char* SimMachineRoot() { return mRoot.c_str(); }

void SimTrace(const char* format, ...) {
  if (mRoot.empty()) {
    return;
  }
  if (!mTraceStarted) {
    mTraceStarted = true;
    SimTrace("start uefi");
  }
  char line[kSimTraceLineLimit];
  va_list args;
  va_start(args, format);
  const size_t length = SimFormatTraceLine(line, format, args);
  va_end(args);
  mTrace.append(line, length);
}

// Every write opens and closes a file of the shell's, and the test reads the
// disk only once the run is over: the record waits for the run's end.
bool SimMachineWritesThrough() { return false; }

void SimFlushMachine() {
  if (!mTrace.empty()) {
    const int error = SimAppendFileBytes(mRoot + "/trace.log", mTrace.data(), mTrace.size());
    if (error != 0) {
      SimCannotRecord("its trace", error);
    }
    mTrace.clear();
  }
  SimFirmwareWriteBack();
}

// Nothing can go on without the record: the run stops where it is, and the
// test that reads the disk finds the files missing.
void SimCannotRecord(const char* what, int error) {
  printf("simulated machine: cannot write %s: error %d\n", what, error);
  __builtin_trap();
}
