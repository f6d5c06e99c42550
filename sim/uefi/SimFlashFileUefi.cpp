// flash.bin in the UEFI test build: read whole from the test disk when the
// machine opens, its changed pieces written back in place at the machine's
// flush (the end of the run).
#include "SimFlashFile.h"

#include <optional>
#include <vector>

#include "SimStorage.h"

namespace {

constinit std::string mPath;
constinit std::optional<std::vector<u8>> mBytes;
// What a flash of no bytes hands out: a pointer, never read.
constinit u8 mNoBytes = 0;

}  // namespace

void SimFlashFileOpen(const std::string& path, u64* size, bool* writable) {
  SimFlashFileClose();
  mPath = path;
  mBytes = SimReadFileBytes(path);
  // The test disk is written as it is read.
  *writable = mBytes.has_value();
  *size = mBytes ? mBytes->size() : 0;
}

void SimFlashFileClose() {
  SimFlashFileRelease();
  mBytes.reset();
  mPath.clear();
}

u8* SimFlashFileLoad() {
  if (!mBytes) {
    return nullptr;
  }
  return mBytes->empty() ? &mNoBytes : mBytes->data();
}

// The bytes stay with the open file: a later load finds them as the run
// left them, as a fresh read of the written file would.
void SimFlashFileRelease() {}

int SimFlashFileWrite(const u8* bytes, u64 length, u64 offset) {
  return SimWriteFileBytes(mPath, bytes, static_cast<size_t>(length), offset, false);
}
