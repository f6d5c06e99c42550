// Directories and files of a test's own under the temporary directory
// ($TMPDIR, else /tmp), and reading the files in them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// $TMPDIR without its trailing slashes when set, else /tmp: a machine whose
// /tmp is small or shared points the tests elsewhere.
inline std::string TempRoot() {
  const char* variable = getenv("TMPDIR");
  std::string root = variable != nullptr && variable[0] != '\0' ? variable : "/tmp";
  while (root.size() > 1 && root.back() == '/') {
    root.pop_back();
  }
  return root;
}

// A new empty directory, mode 0700; "" when none could be made.
inline std::string MakeTempDirectory(const char* prefix) {
  std::string name = TempRoot() + "/" + prefix + "-XXXXXX";
  return mkdtemp(name.data()) != nullptr ? name : std::string();
}

// A nameless file open for update, gone when closed; null when none could be
// made. Unlike tmpfile(), which always uses /tmp, it honours TMPDIR.
inline FILE* MakeTempFile() {
  std::string name = TempRoot() + "/kiv-file-XXXXXX";
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    return nullptr;
  }
  unlink(name.c_str());
  FILE* file = fdopen(fd, "w+b");
  if (file == nullptr) {
    close(fd);
  }
  return file;
}

// Everything a file open for update holds, read from its start; the file is
// closed.
inline std::string ReadAndCloseFile(FILE* file) {
  rewind(file);
  std::string text;
  char buffer[512];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, got);
  }
  fclose(file);
  return text;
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

// Copies one file's data extents: a hole stays a hole, so a sparse file of
// gigabytes costs what its data costs.
inline bool CopySparseFile(const std::string& from, const std::string& to, mode_t mode) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return false;
  }
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  struct stat info;
  bool copied = out >= 0 && fstat(in, &info) == 0 && ftruncate(out, info.st_size) == 0;
  off_t data = 0;
  while (copied && (data = lseek(in, data, SEEK_DATA)) >= 0) {
    const off_t hole = lseek(in, data, SEEK_HOLE);
    copied = hole > data;
    for (off_t at = data; copied && at < hole;) {
      loff_t inAt = at;
      loff_t outAt = at;
      const ssize_t moved = copy_file_range(in, &inAt, out, &outAt, static_cast<size_t>(hole - at), 0);
      copied = moved > 0;
      at += moved > 0 ? moved : 0;
    }
    data = hole;
  }
  close(in);
  return out >= 0 && close(out) == 0 && copied;
}

// Copies the directory tree from into to (which must not exist): folders,
// regular files with their modes, holes kept. False when anything else is
// met or a copy fails.
inline bool CopyTree(const std::string& from, const std::string& to) {
  struct stat info;
  if (lstat(from.c_str(), &info) != 0) {
    return false;
  }
  if (S_ISREG(info.st_mode)) {
    return CopySparseFile(from, to, info.st_mode);
  }
  if (!S_ISDIR(info.st_mode) || mkdir(to.c_str(), info.st_mode & 07777) != 0) {
    return false;
  }
  DIR* folder = opendir(from.c_str());
  if (folder == nullptr) {
    return false;
  }
  bool copied = true;
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      copied = CopyTree(from + "/" + name, to + "/" + name) && copied;
    }
  }
  closedir(folder);
  return copied;
}

inline bool PathExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

// Creates or truncates the file with size bytes of data; true when every
// byte was written.
inline bool WriteFileBytes(const std::string& path, const void* data, size_t size) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return false;
  }
  // An empty file is written by opening it: fwrite takes no null data.
  const bool written = size == 0 || fwrite(data, 1, size, file) == size;
  return fclose(file) == 0 && written;
}

// The file's bytes, read straight into their vector (tests read whole
// flash images after every run of a sweep); empty when it cannot be read.
inline std::vector<uint8_t> ReadFileData(const std::string& path) {
  std::vector<uint8_t> data;
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    return data;
  }
  struct stat info;
  if (fstat(fileno(file), &info) == 0 && info.st_size > 0) {
    data.resize(static_cast<size_t>(info.st_size));
    data.resize(fread(data.data(), 1, data.size(), file));
  }
  fclose(file);
  return data;
}

// The file's bytes; "" when it cannot be read. Sized up front: tests read
// whole flash images after every run of a sweep.
inline std::string ReadFileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) {
    return std::string();
  }
  const std::streamoff size = file.tellg();
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  file.seekg(0);
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(file.gcount()));
  return text;
}

inline std::vector<std::string> ReadFileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream text(ReadFileText(path));
  for (std::string line; std::getline(text, line);) {
    lines.push_back(line);
  }
  return lines;
}
