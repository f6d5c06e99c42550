// The kernel's lockdown, as securityfs shows it: the levels in one line,
// the one in force in brackets ("none [integrity] confidentiality").
#include "KernelLockdown.h"

#include <fcntl.h>
#include <string.h>

#include "HostOperations.h"
#include "KivCore.h"

namespace {

constexpr char kLockdownPath[] = "/sys/kernel/security/lockdown";
// The line with every level the kernel knows fits many times over.
constexpr u32 kLockdownLimit = 128;
constexpr u32 kLevelLimit = 32;

// The level in force, lower-case letters only, into level; false when the
// file cannot be read or names none in brackets.
bool ReadLockdownLevel(char (&level)[kLevelLimit]) {
  const int fd = gHost->Open(kLockdownPath, O_RDONLY, 0);
  if (fd < 0) {
    return false;
  }
  char text[kLockdownLimit + 1];
  const long got = HostReadFull(fd, text, kLockdownLimit);
  (void)gHost->Close(fd);
  if (got <= 0) {
    return false;
  }
  text[got] = '\0';
  const char* open = strchr(text, '[');
  if (open == nullptr) {
    return false;
  }
  u32 length = 0;
  for (const char* c = open + 1; *c != ']'; c++) {
    if (*c < 'a' || *c > 'z' || length + 1 >= kLevelLimit) {
      return false;
    }
    level[length++] = *c;
  }
  level[length] = '\0';
  return length != 0;
}

}  // namespace

bool ReportKernelLockdown() {
  char level[kLevelLimit];
  if (!ReadLockdownLevel(level) || strcmp(level, "none") == 0) {
    return false;
  }
  gPrint(" - The kernel is locked down (%s): the driver and /dev/mem are closed to every program.\n", level);
  return true;
}
