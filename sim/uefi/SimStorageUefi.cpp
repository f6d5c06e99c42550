// The machine's files in the UEFI test build: a directory on the test disk,
// reached through the application's C library (the shell's files). Paths
// come as the firmware side forms them, with '/' between the directory and
// the name; the shell wants '\'.
#include <errno.h>
#include <stdio.h>

#include "SimStorage.h"

namespace {

std::string ShellPath(const std::string& path) {
  std::string shell = path;
  for (char& c : shell) {
    if (c == '/') {
      c = '\\';
    }
  }
  return shell;
}

// Writes size bytes at at (or behind the end) of an open file and closes it.
int WriteAndClose(FILE* file, const void* bytes, size_t size, long at, bool atEnd) {
  if (file == nullptr) {
    return EACCES;
  }
  const bool placed = atEnd ? fseek(file, 0, SEEK_END) == 0 : fseek(file, at, SEEK_SET) == 0;
  const bool written = placed && (size == 0 || fwrite(bytes, 1, size, file) == size);
  return fclose(file) == 0 && written ? 0 : EIO;
}

// An existing file for writing, or a new one.
FILE* OpenForWrite(const std::string& path) {
  FILE* file = fopen(path.c_str(), "r+b");
  return file != nullptr ? file : fopen(path.c_str(), "wb");
}

}  // namespace

std::optional<std::vector<unsigned char>> SimReadFileBytes(const std::string& path) {
  FILE* file = fopen(ShellPath(path).c_str(), "rb");
  if (file == nullptr) {
    return std::nullopt;
  }
  long size = -1;
  if (fseek(file, 0, SEEK_END) == 0) {
    size = ftell(file);
  }
  std::vector<unsigned char> bytes(size > 0 ? static_cast<size_t>(size) : 0);
  const bool read = size >= 0 && fseek(file, 0, SEEK_SET) == 0 &&
                    (bytes.empty() || fread(bytes.data(), 1, bytes.size(), file) == bytes.size());
  fclose(file);
  if (!read) {
    return std::nullopt;
  }
  return bytes;
}

int SimWriteFileBytes(const std::string& path, const void* bytes, size_t size, u64 at, bool truncate) {
  if (at > 0x7FFFFFFF) {
    return EFBIG;
  }
  const std::string shell = ShellPath(path);
  return WriteAndClose(truncate ? fopen(shell.c_str(), "wb") : OpenForWrite(shell), bytes, size, static_cast<long>(at),
                       false);
}

int SimAppendFileBytes(const std::string& path, const void* bytes, size_t size) {
  return WriteAndClose(OpenForWrite(ShellPath(path)), bytes, size, 0, true);
}

bool SimFileExists(const std::string& path) {
  FILE* file = fopen(ShellPath(path).c_str(), "rb");
  if (file != nullptr) {
    fclose(file);
  }
  return file != nullptr;
}

// The C library cannot delete a file: a file that is there stays, and says
// so.
int SimRemoveFile(const std::string& path) { return SimFileExists(path) ? ENOSYS : 0; }
