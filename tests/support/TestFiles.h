// Files for tests: golden texts, a fresh directory per test, and the kind of
// a host path as the Linux layer tells it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "OsServices.h"

inline std::string ReadTestFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

inline std::string ReadGoldenFile(const std::string& name) {
  return ReadTestFile(std::string(KIV_TEST_GOLDEN_DIR) + "/" + name);
}

// GetFileKind over stat(), for fake platforms that work on real files.
inline u8 HostFileKind(const char* path) {
  struct stat info;
  if (stat(path, &info) != 0) {
    return FILE_KIND_MISSING;
  }
  return S_ISREG(info.st_mode) ? FILE_KIND_REGULAR : FILE_KIND_OTHER;
}

// A directory of its own under /tmp, removed with everything in it.
class TestDirectory {
 public:
  TestDirectory() {
    char pattern[] = "/tmp/kiv-test-XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
      path_ = pattern;
    }
  }
  ~TestDirectory() {
    if (!path_.empty() && system(("rm -rf '" + path_ + "'").c_str()) != 0) {
      // Nothing more to do: a left-over directory under /tmp harms no test.
    }
  }
  TestDirectory(const TestDirectory&) = delete;
  TestDirectory& operator=(const TestDirectory&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
