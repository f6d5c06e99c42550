// Directories of a test's own under /tmp, and reading the files in them.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// A new empty directory, mode 0700; "" when none could be made.
inline std::string MakeTempDirectory(const char* prefix) {
  std::string name = std::string("/tmp/") + prefix + "-XXXXXX";
  return mkdtemp(name.data()) != nullptr ? name : std::string();
}

// Removes the path and everything below it; links are removed, not followed.
inline void RemoveTree(const std::string& path) {
  if (path.empty()) {
    return;
  }
  nftw(
      path.c_str(), [](const char* entry, const struct stat*, int, struct FTW*) { return remove(entry); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

inline bool PathExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// The file's bytes; "" for a missing file.
inline std::string ReadFileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

inline std::vector<std::string> ReadFileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream text(ReadFileText(path));
  for (std::string line; std::getline(text, line);) {
    lines.push_back(line);
  }
  return lines;
}
