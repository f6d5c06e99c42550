// The kernel's soft-lockup watchdog, switched off for a run and restored at
// its exit.
#include "Watchdog.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "HostOperations.h"

namespace {

constexpr char kWatchdogPath[] = "/proc/sys/kernel/watchdog";

// The value read at start-up; 0: nothing was switched off, nothing to restore.
constinit int mSavedWatchdog = 0;

// The file is read and written directly rather than through a shell; the
// effect is the same as "cat" and "echo value >" on it. Write failures are
// ignored, as they would be for the shell commands.
void WriteWatchdog(const char* text) {
  const int fd = gHost->Open(kWatchdogPath, O_WRONLY, 0);
  if (fd < 0) {
    return;
  }
  (void)HostWriteFull(fd, text, strlen(text));
  gHost->Close(fd);
  gHost->SyncFileSystems();
}

}  // namespace

void DisableWatchdog() {
  const int fd = gHost->Open(kWatchdogPath, O_RDONLY, 0);
  if (fd < 0) {
    return;
  }
  // At most two characters of the first line, as a decimal number.
  char text[3] = {};
  const long got = HostReadFull(fd, text, 2);
  gHost->Close(fd);
  if (got <= 0) {
    return;
  }
  char* newline = strchr(text, '\n');
  if (newline != nullptr) {
    *newline = '\0';
  }
  mSavedWatchdog = atoi(text);
  if (mSavedWatchdog != 0) {
    WriteWatchdog("0\n");
  }
}

void RestoreWatchdog() {
  if (mSavedWatchdog == 0) {
    return;
  }
  char text[16];
  snprintf(text, sizeof text, "%x\n", static_cast<unsigned>(mSavedWatchdog));
  mSavedWatchdog = 0;
  WriteWatchdog(text);
}

void ResetWatchdogState() { mSavedWatchdog = 0; }
