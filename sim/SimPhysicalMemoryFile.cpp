// Physical memory in the Linux build: the machine's sparse file dev/mem,
// addressed by physical address.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "SimFirmware.h"
#include "SimPhysicalMemory.h"

namespace {

constinit int mMemoryFd = -1;
constinit u64 mMemorySize = 0;

// dev/mem is reached through shared mappings of aligned windows, the last
// few used kept until the machine closes: a request costs no system call,
// and the program's own mapping of the same file sees the same bytes. The
// 4 GiB of memory would not fit the address space of a 32-bit simulator.
constexpr u64 kWindowSize = u64{2} << 20;
constexpr size_t kWindowCount = 8;
struct MemoryWindow {
  u64 Base;
  u8* Bytes;  // null: not mapped
};
constinit MemoryWindow mWindows[kWindowCount] = {};
constinit size_t mNextWindow = 0;  // the one replaced when all are mapped

void UnmapWindows() {
  for (MemoryWindow& window : mWindows) {
    if (window.Bytes != nullptr) {
      munmap(window.Bytes, kWindowSize);
    }
    window = {};
  }
  mNextWindow = 0;
}

// The window that starts at base, mapped; null when it cannot be.
u8* WindowAt(u64 base) {
  for (const MemoryWindow& window : mWindows) {
    if (window.Bytes != nullptr && window.Base == base) {
      return window.Bytes;
    }
  }
  // A window may reach past the end of the file; the bytes there are never
  // handed out (SimInPhysicalMemory).
  void* bytes = mmap(nullptr, kWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, mMemoryFd, static_cast<off_t>(base));
  if (bytes == MAP_FAILED) {
    return nullptr;
  }
  MemoryWindow& slot = mWindows[mNextWindow];
  mNextWindow = (mNextWindow + 1) % kWindowCount;
  if (slot.Bytes != nullptr) {
    munmap(slot.Bytes, kWindowSize);
  }
  slot = {base, static_cast<u8*>(bytes)};
  return slot.Bytes;
}

}  // namespace

void SimPhysicalMemoryOpen(const std::string& root) {
  SimPhysicalMemoryClose();
  mMemoryFd = open((root + "/dev/mem").c_str(), O_RDWR | O_CLOEXEC);
  // The memory keeps its size while the machine is open; knowing it spares
  // every access a look at the file.
  struct stat info;
  mMemorySize = mMemoryFd >= 0 && fstat(mMemoryFd, &info) == 0 ? static_cast<u64>(info.st_size) : 0;
}

void SimPhysicalMemoryClose() {
  UnmapWindows();
  if (mMemoryFd >= 0) {
    close(mMemoryFd);
  }
  mMemoryFd = -1;
  mMemorySize = 0;
}

bool SimInPhysicalMemory(u64 address, u64 size) {
  return mMemoryFd >= 0 && address <= mMemorySize && size <= mMemorySize - address;
}

std::span<u8> SimPhysicalPiece(u64 address, u64 size) {
  if (!SimInPhysicalMemory(address, size) || size == 0) {
    return {};
  }
  const u64 offset = address % kWindowSize;
  u8* const window = WindowAt(address - offset);
  if (window == nullptr) {
    return {};
  }
  return {window + offset, static_cast<size_t>(std::min(size, kWindowSize - offset))};
}
