// Files for tests: golden texts, a fresh directory per test, and the kind of
// a host path as the Linux layer tells it.
#pragma once

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "OsServices.h"
#include "TempTree.h"

inline std::string ReadGoldenFile(const std::string& name) {
  return ReadFileText(std::string(KIV_TEST_GOLDEN_DIR) + "/" + name);
}

// What body writes to a standard stream (stdout or stderr), caught through a
// temporary file behind the stream's descriptor.
template <typename F>
std::string CaptureStream(FILE* stream, F&& body) {
  fflush(stream);
  FILE* capture = MakeTempFile();
  const int fd = fileno(stream);
  const int saved = dup(fd);
  dup2(fileno(capture), fd);
  body();
  fflush(stream);
  dup2(saved, fd);
  close(saved);
  return ReadAndCloseFile(capture);
}

// GetFileKind over stat(), for fake platforms that work on real files.
inline u8 HostFileKind(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0) {
    return FILE_KIND_MISSING;
  }
  return S_ISREG(info.st_mode) ? FILE_KIND_REGULAR : FILE_KIND_OTHER;
}

// A directory of its own under the temporary directory, removed with
// everything in it.
class TestDirectory {
 public:
  TestDirectory() : path_(MakeTempDirectory("kiv-test")) {}
  ~TestDirectory() { RemoveTree(path_); }
  TestDirectory(const TestDirectory&) = delete;
  TestDirectory& operator=(const TestDirectory&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
