// The "/logfile:" file on Linux: only a regular file is replaced, never
// through a link and never the file the caller protects.
#include "LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Like the ROM file, the log file is a user's file: it is opened where the
// core's stdio opens user files, on the host, in the simulated build too.
namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A file that vanished since the words were read can no longer be the
// opened one.
bool IsProtected(const struct stat& opened, const char* protectedPath) {
  struct stat info;
  return protectedPath != nullptr && stat(protectedPath, &info) == 0 && SameFile(opened, info);
}

}  // namespace

FILE* CreateLinuxLogFile(const char* path, const char* protectedPath) {
  // Opening a device can act on it (a watchdog starts counting when opened),
  // so what already stands there is looked at before it is opened.
  struct stat before;
  const bool existed = lstat(path, &before) == 0;
  if (existed && !S_ISREG(before.st_mode)) {
    return nullptr;
  }
  // Not truncated yet: the file is cut only once it proved to be one the log
  // may replace. A link or pipe put there since the look is neither written
  // through (O_NOFOLLOW) nor waited on (O_NONBLOCK).
  const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) {
    return nullptr;
  }
  struct stat opened;
  bool usable = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && (!existed || SameFile(opened, before)) &&
                !IsProtected(opened, protectedPath);
  if (usable) {
    const int flags = fcntl(fd, F_GETFL);
    usable = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 && ftruncate(fd, 0) == 0;
  }
  FILE* file = usable ? fdopen(fd, "wb") : nullptr;
  if (file == nullptr) {
    close(fd);
  }
  return file;
}
