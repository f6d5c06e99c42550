#include "SmiBuffer.h"

#include <string.h>

#include "FlashEngine.h"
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

constinit u8 mBlockRequestHead[kBlockRequestHeadSize] = {};
constinit u8 mRomInfoHead[kRomInfoHeadSize] = {};

// Before the request: the flash engine's SMI delay. After it: the first slot
// belongs to the top-swap detection and stays empty until that module joins.
constexpr SmiHook PreSmiHooks[2] = {SmiDelayHook, EmptySmiHook};
constexpr SmiHook PostSmiHooks[2] = {EmptySmiHook, EmptySmiHook};

bool IsBlockRequest(u32 smiValue) { return smiValue >= SMI_FLASH_ENABLE && smiValue <= SMI_FLASH_WRITE; }

int RunSmiHooks(const SmiHook (&hooks)[2], u32 smiValue, u32 flashAddress, u32 length, void* data,
                void* progress) {
  SaveSmiRequestHeader(smiValue);
  int result = 0;
  for (SmiHook hook : hooks) {
    result = hook(smiValue, flashAddress, length, data, progress);
    if (result != 0) {
      break;
    }
  }
  RestoreSmiRequestHeader(smiValue);
  return result;
}

}  // namespace

bool AllocSmiBuffer() {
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
  return mAllocation.Virtual != nullptr;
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

bool GetSmiBuffer(u32 size, u64* physical, u8** virtualAddress) {
  if (size > mAllocation.Size) {
    gStatus = KIV_ERR_OUT_OF_MEMORY;
    return false;
  }
  if (mAllocation.Virtual == nullptr) {
    return false;
  }
  *physical = mAllocation.Physical;
  *virtualAddress = mAllocation.Virtual;
  return true;
}

int PutSmiBuffer(u64) { return 1; }

int TriggerSmi(u8 value) {
  gOsServices->SmiWrite8(gSmiPort, value);
  return 1;
}

int TriggerSmiFlashEnable() { return TriggerSmi(SMI_FLASH_ENABLE); }
int TriggerSmiFlashRead() { return TriggerSmi(SMI_FLASH_READ); }
int TriggerSmiFlashErase() { return TriggerSmi(SMI_FLASH_ERASE); }
int TriggerSmiFlashWrite() { return TriggerSmi(SMI_FLASH_WRITE); }
int TriggerSmiFlashDisable() { return TriggerSmi(SMI_FLASH_DISABLE); }
int TriggerSmiRomInfo() { return TriggerSmi(SMI_ROM_INFO); }
int TriggerSmiFaultTolerant() { return TriggerSmi(SMI_FAULT_TOLERANT); }

int IssueFlashSmi(u8 value) {
  (void)RunPreSmiHooks(value, 0, 0, nullptr, nullptr);
  (void)TriggerSmi(value);
  (void)RunPostSmiHooks(value, 0, 0, nullptr, nullptr);
  return 1;
}

int RunPreSmiHooks(u32 smiValue, u32 flashAddress, u32 length, void* data, void* progress) {
  return RunSmiHooks(PreSmiHooks, smiValue, flashAddress, length, data, progress);
}

int RunPostSmiHooks(u32 smiValue, u32 flashAddress, u32 length, void* data, void* progress) {
  return RunSmiHooks(PostSmiHooks, smiValue, flashAddress, length, data, progress);
}

// Without a buffer there is no head to keep.
void SaveSmiRequestHeader(u32 smiValue) {
  if (gpIntrBuf == nullptr) {
    return;
  }
  if (IsBlockRequest(smiValue)) {
    memcpy(mBlockRequestHead, gpIntrBuf, sizeof mBlockRequestHead);
  } else if (smiValue == SMI_ROM_INFO) {
    memcpy(mRomInfoHead, gpIntrBuf, sizeof mRomInfoHead);
  }
}

// The firmware's Implemented byte of the ROM information is its answer, not
// part of the request: it stays as the buffer holds it.
void RestoreSmiRequestHeader(u32 smiValue) {
  if (gpIntrBuf == nullptr) {
    return;
  }
  if (IsBlockRequest(smiValue)) {
    memcpy(gpIntrBuf, mBlockRequestHead, sizeof mBlockRequestHead);
  } else if (smiValue == SMI_ROM_INFO) {
    const u8 implemented = gpIntrBuf[kRomInfoImplementedOffset];
    memcpy(gpIntrBuf, mRomInfoHead, sizeof mRomInfoHead);
    gpIntrBuf[kRomInfoImplementedOffset] = implemented;
  }
}

int EmptySmiHook(u32, u32, u32, void*, void*) { return 0; }

void ResetSmiBufferState() {
  gSmiPort = 0x80;
  mAllocation = {};
  SmiBufferPhysical = 0;
  gpIntrBuf = nullptr;
  SmiBufferSize = 0;
  memset(mBlockRequestHead, 0, sizeof mBlockRequestHead);
  memset(mRomInfoHead, 0, sizeof mRomInfoHead);
}
