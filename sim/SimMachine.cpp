#include "SimMachine.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SimFirmware.h"

namespace {

std::string mRoot;
int mTraceFd = -1;
bool mSyscallGuard = false;

constexpr size_t kTextLimit = 64;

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
  std::string error;
  if (!SimFirmwareOpen(mRoot, &error)) {
    fprintf(stderr, "simulated machine: %s\n", error.c_str());
    mRoot.clear();
    return false;
  }
  return true;
}

void SimMachineClose() {
  SimFirmwareClose();
  if (mTraceFd >= 0) {
    close(mTraceFd);
  }
  mTraceFd = -1;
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
  char line[2048];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (length < 0) {
    return;
  }
  if (static_cast<size_t>(length) > sizeof line - 2) {
    length = static_cast<int>(sizeof line - 2);
  }
  line[length] = '\n';
  if (write(mTraceFd, line, static_cast<size_t>(length) + 1) != length + 1) {
    fprintf(stderr, "simulated machine: cannot write its trace: %s\n", strerror(errno));
    _exit(125);
  }
}

void SimNoteSyscallGuard(bool installed) { mSyscallGuard = installed; }

std::string SimDescribeBytes(const void* data, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  bool text = size <= kTextLimit;
  for (size_t i = 0; text && i < size; i++) {
    text = (bytes[i] >= 0x20 && bytes[i] < 0x7F) || bytes[i] == '\n' || bytes[i] == '\t';
  }
  if (!text) {
    return std::to_string(size) + " bytes";
  }
  std::string quoted = "\"";
  for (size_t i = 0; i < size; i++) {
    switch (bytes[i]) {
      case '\n':
        quoted += "\\n";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case '"':
      case '\\':
        quoted += '\\';
        quoted += static_cast<char>(bytes[i]);
        break;
      default:
        quoted += static_cast<char>(bytes[i]);
    }
  }
  return quoted + "\"";
}
