// flash.bin in the Linux build.
#include "SimFlashFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HugePageBlocks.h"

namespace {

constinit int mFlashFd = -1;
constinit u64 mFlashSize = 0;

// The flash's bytes lie in huge pages: a fresh small page costs a fault
// each, which on some hosts is dearer than a whole pass over 16 MiB.
constinit u8* mFlash = nullptr;
constinit HugePageMapping mFlashMapping = {};

}  // namespace

void SimFlashFileOpen(const std::string& path, u64* size, bool* writable) {
  SimFlashFileClose();
  // A flash the program's user cannot write still reads; one it cannot open
  // at all has no bytes. (A run without root rights meets both, and is
  // refused before it asks anything of the firmware.)
  mFlashFd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  *writable = mFlashFd >= 0;
  if (mFlashFd < 0) {
    mFlashFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  struct stat info;
  mFlashSize = mFlashFd >= 0 && fstat(mFlashFd, &info) == 0 ? static_cast<u64>(info.st_size) : 0;
  *size = mFlashSize;
}

void SimFlashFileClose() {
  SimFlashFileRelease();
  if (mFlashFd >= 0) {
    close(mFlashFd);
  }
  mFlashFd = -1;
  mFlashSize = 0;
}

u8* SimFlashFileLoad() {
  if (mFlash != nullptr) {
    return mFlash;
  }
  if (mFlashSize > SIZE_MAX - 2 * kHugePageSize) {
    return nullptr;
  }
  const size_t size = static_cast<size_t>(mFlashSize);
  // An empty flash still gets a block, as any flash does.
  if (!MapHugePageBlock(size > 0 ? size : 1, &mFlashMapping)) {
    return nullptr;
  }
  u8* const flash = mFlashMapping.Block;
  // Holes are left alone: they read as zeros, as the fresh memory holds, and
  // a read of one would fill the page cache with pages of zeros.
  off_t data = 0;
  for (; (data = lseek(mFlashFd, data, SEEK_DATA)) >= 0 && static_cast<u64>(data) < size;) {
    off_t hole = lseek(mFlashFd, data, SEEK_HOLE);
    if (hole < 0 || static_cast<u64>(hole) > size) {
      hole = static_cast<off_t>(size);
    }
    while (data < hole) {
      const ssize_t got = pread(mFlashFd, flash + data, static_cast<size_t>(hole - data), data);
      if (got <= 0) {
        SimFlashFileRelease();
        return nullptr;
      }
      data += got;
    }
  }
  if (data < 0 && errno != ENXIO) {  // ENXIO: no data after the last hole
    SimFlashFileRelease();
    return nullptr;
  }
  mFlash = flash;
  return mFlash;
}

void SimFlashFileRelease() {
  UnmapHugePageBlock(&mFlashMapping);
  mFlash = nullptr;
}

int SimFlashFileWrite(const u8* bytes, u64 length, u64 offset) {
  for (u64 done = 0; done < length;) {
    const ssize_t written =
        pwrite(mFlashFd, bytes + done, static_cast<size_t>(length - done), static_cast<off_t>(offset + done));
    if (written <= 0) {
      return written < 0 ? errno : ENOSPC;
    }
    done += static_cast<u64>(written);
  }
  return 0;
}
