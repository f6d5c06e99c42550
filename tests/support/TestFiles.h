// Files for tests: golden texts, a fresh directory per test, and the kind of
// a host path as the Linux layer tells it.
#pragma once

#include <fcntl.h>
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

// Whether a program read a file, told by its access time: MarkUnread sets
// it to the epoch, and any read then moves it (under relatime as under
// strictatime). False from MarkUnread when the file system does not record
// reads (a noatime mount): the test cannot tell then.
inline bool ReadSinceMarked(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) != 0 || info.st_atim.tv_sec != 0;
}
inline bool MarkUnread(const std::string& path) {
  const timespec times[2] = {{0, 0}, {0, UTIME_OMIT}};
  if (utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return false;
  }
  const std::string probe = path + ".probe";
  FILE* file = fopen(probe.c_str(), "w+b");
  bool recorded = false;
  if (file != nullptr) {
    char byte = 'p';
    fwrite(&byte, 1, 1, file);
    fclose(file);
    recorded = utimensat(AT_FDCWD, probe.c_str(), times, 0) == 0 && (file = fopen(probe.c_str(), "rb")) != nullptr &&
               fread(&byte, 1, 1, file) == 1 && fclose(file) == 0 && ReadSinceMarked(probe);
    remove(probe.c_str());
  }
  return recorded && !ReadSinceMarked(path);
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
