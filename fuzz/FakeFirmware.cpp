#include "FakeFirmware.h"

#include <stdlib.h>

#include "FuzzSupport.h"

namespace {

FirmwareHandler mHandler = nullptr;
u32 mGrantLimit = 0;
u8* mBuffer = nullptr;
u32 mBufferSize = 0;

// One buffer for the run: the program obtains it once.
bool FirmwareAllocPhysicalBuffer(u32 size, u64* physical, void** virtualAddress) {
  if (size > mGrantLimit || mBuffer != nullptr) {
    return false;
  }
  mBuffer = static_cast<u8*>(malloc(size));
  mBufferSize = size;
  *physical = kFakeBufferPhysical;
  *virtualAddress = mBuffer;
  return mBuffer != nullptr;
}

int FirmwareFreePhysicalBuffer(u64 physical, u32 size) {
  Check(physical == kFakeBufferPhysical && size == mBufferSize);
  return 1;
}

void FirmwareSmiWrite8(u16, u8 value) {
  if (mHandler != nullptr) {
    mHandler(value, mBuffer, mBufferSize);
  }
}

}  // namespace

void ServeFirmware(OsServiceTable* services, FirmwareHandler handler, u32 grantLimit) {
  mHandler = handler;
  mGrantLimit = grantLimit;
  services->AllocPhysicalBuffer = FirmwareAllocPhysicalBuffer;
  services->FreePhysicalBuffer = FirmwareFreePhysicalBuffer;
  services->SmiWrite8 = FirmwareSmiWrite8;
}

u8* FirmwareBuffer() { return mBuffer; }
u32 FirmwareBufferSize() { return mBufferSize; }

void ReleaseFirmwareBuffer() {
  free(mBuffer);
  mBuffer = nullptr;
  mBufferSize = 0;
}
