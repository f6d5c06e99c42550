// flash.bin in the Linux build.
#include "SimFlashFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constinit int mFlashFd = -1;
constinit u64 mFlashSize = 0;

// The flash's bytes lie in huge pages: a fresh small page costs a fault
// each, which on some hosts is dearer than a whole pass over 16 MiB.
constexpr size_t kHugePage = size_t{2} << 20;
constinit u8* mFlash = nullptr;
constinit void* mFlashMapping = nullptr;
constinit size_t mFlashMappingSize = 0;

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
  if (mFlashSize > SIZE_MAX - 2 * kHugePage) {
    return nullptr;
  }
  const size_t size = static_cast<size_t>(mFlashSize);
  // Room to start at a huge page's boundary.
  const size_t mappingSize = (size + kHugePage - 1) / kHugePage * kHugePage + kHugePage;
  void* mapping = mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    return nullptr;
  }
  mFlashMapping = mapping;
  mFlashMappingSize = mappingSize;
  const uintptr_t at = reinterpret_cast<uintptr_t>(mapping);
  u8* const flash = static_cast<u8*>(mapping) + ((kHugePage - at % kHugePage) % kHugePage);
  // Only a hint: without huge pages the flash is as right, and slower.
  (void)madvise(flash, mappingSize - static_cast<size_t>(flash - static_cast<u8*>(mapping)), MADV_HUGEPAGE);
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
  if (mFlashMapping != nullptr) {
    munmap(mFlashMapping, mFlashMappingSize);
  }
  mFlashMapping = nullptr;
  mFlashMappingSize = 0;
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
