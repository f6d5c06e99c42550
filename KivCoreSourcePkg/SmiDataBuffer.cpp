// The SMI data buffer: the one block of physical memory below 4 GiB that
// every firmware request goes through, taken from the platform once per run.
#include "SmiDataBuffer.h"

#include "KivCore.h"

constinit u16 gSmiPort = 0x80;
constinit u64 SmiBufferPhysical = 0;
constinit u8* gpIntrBuf = nullptr;
constinit u32 SmiBufferSize = 0;

namespace {

// What the provider gave, kept apart from the globals above: those are
// handed out and may be cleared by their users, while the release must still
// find what to give back.
struct SmiBufferAllocation {
  u64 Physical;
  u8* Virtual;
  u32 Size;
};
constinit SmiBufferAllocation mAllocation = {};

}  // namespace

KivStatus AllocSmiBuffer() {
  mAllocation = {};
  u32 size = kSmiBufferNominalSize;
  for (;;) {
    u64 physical = 0;
    void* mapping = nullptr;
    if (gOsServices->AllocPhysicalBuffer(size, &physical, &mapping) && mapping != nullptr) {
      mAllocation = {physical, static_cast<u8*>(mapping), size};
      break;
    }
    if (size - kSmiBufferSizeStep <= kSmiBufferSizeStep) {
      break;
    }
    size -= kSmiBufferSizeStep;
  }
  SmiBufferPhysical = mAllocation.Physical;
  gpIntrBuf = mAllocation.Virtual;
  SmiBufferSize = mAllocation.Size;
  return mAllocation.Virtual != nullptr ? KIV_SUCCESS : KIV_ERR_MEMORY_MANAGER;
}

void FreeSmiBuffer() {
  if (mAllocation.Physical != 0) {
    (void)gOsServices->FreePhysicalBuffer(mAllocation.Physical, mAllocation.Size);
  }
  mAllocation = {};
  SmiBufferPhysical = 0;
  gpIntrBuf = nullptr;
  SmiBufferSize = 0;
}

KivStatus GetSmiBuffer(u32 size, u64* physical, u8** virtualAddress) {
  if (size > mAllocation.Size) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  if (mAllocation.Virtual == nullptr) {
    return KIV_ERR_BIOS_BUFFER;
  }
  *physical = mAllocation.Physical;
  *virtualAddress = mAllocation.Virtual;
  return KIV_SUCCESS;
}

int PutSmiBuffer(u64) { return 1; }

void ResetSmiDataBuffer() {
  gSmiPort = 0x80;
  mAllocation = {};
  SmiBufferPhysical = 0;
  gpIntrBuf = nullptr;
  SmiBufferSize = 0;
}
