// The machine's files in the Linux build: the directory's own files.
#include "SimStorage.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Writes all size bytes at at (or behind the end with O_APPEND). 0 or the
// error number.
int WriteAll(int fd, const void* bytes, size_t size, off_t at, bool append) {
  const unsigned char* from = static_cast<const unsigned char*>(bytes);
  // The loop is needed because write and pwrite may take fewer bytes than asked. With pwrite the
  // offset moves on by what is done, so if 40 of 100 bytes at 100 are taken, the next write starts
  // at 140.
  for (size_t done = 0; done < size;) {
    const ssize_t written = append ? write(fd, from + done, size - done)
                                   : pwrite(fd, from + done, size - done, at + static_cast<off_t>(done));
    // A zero-byte write is reported as ENOSPC so the loop cannot spin on a file that accepts
    // nothing.
    if (written <= 0) {
      return written < 0 ? errno : ENOSPC;
    }
    done += static_cast<size_t>(written);
  }
  return 0;
}

int WriteFile(const std::string& path, int flags, const void* bytes, size_t size, u64 at, bool append) {
  // A missing file is created with mode 0644, less the umask; flags adds O_TRUNC or O_APPEND.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  if (fd < 0) {
    return errno;
  }
  const int error = WriteAll(fd, bytes, size, static_cast<off_t>(at), append);
  // The file is closed whatever WriteAll returned, and an error from close itself is not reported.
  close(fd);
  return error;
}

}  // namespace

std::optional<std::vector<unsigned char>> SimReadFileBytes(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::vector<unsigned char> bytes;
  unsigned char chunk[4096];
  ssize_t got;
  while ((got = read(fd, chunk, sizeof chunk)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  close(fd);
  // A read error discards the bytes gathered so far, so the caller sees the same nullopt as for a
  // missing file.
  if (got < 0) {
    return std::nullopt;
  }
  return bytes;
}

int SimWriteFileBytes(const std::string& path, const void* bytes, size_t size, u64 at, bool truncate) {
  // Without truncate, bytes outside at to at+size are kept, so one piece can be patched in place.
  return WriteFile(path, truncate ? O_TRUNC : 0, bytes, size, at, false);
}

int SimAppendFileBytes(const std::string& path, const void* bytes, size_t size) {
  return WriteFile(path, O_APPEND, bytes, size, 0, true);
}

bool SimFileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A file that is already absent counts as removed, so removing it twice returns 0 both times.
int SimRemoveFile(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno; }
