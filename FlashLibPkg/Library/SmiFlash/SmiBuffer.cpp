// The software SMI triggers of the flash service and the hooks run around
// every flash-interface SMI.
#include "SmiBuffer.h"

#include <string.h>

#include "KivCore.h"

namespace {

constinit u8 mBlockRequestHead[kBlockRequestHeadSize] = {};
constinit u8 mRomInfoHead[kRomInfoHeadSize] = {};

bool IsBlockRequest(u32 smiValue) { return smiValue >= SMI_FLASH_ENABLE && smiValue <= SMI_FLASH_WRITE; }

KivStatus RunSmiHooks(std::span<const SmiHook> hooks, u32 smiValue, u32 flashAddress, u32 length, const void* data,
                      const void* progress) {
  SaveSmiRequestHeader(smiValue);
  KivStatus result = KIV_SUCCESS;
  for (SmiHook hook : hooks) {
    result = hook(smiValue, flashAddress, length, data, progress);
    if (result != KIV_SUCCESS) {
      break;
    }
  }
  RestoreSmiRequestHeader(smiValue);
  return result;
}

}  // namespace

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

// The answer of these requests lies in the buffer; the hooks' results only
// end their chains.
int IssueFlashSmi(u8 value) {
  (void)RunPreSmiHooks(value, 0, 0, nullptr, nullptr);
  (void)TriggerSmi(value);
  (void)RunPostSmiHooks(value, 0, 0, nullptr, nullptr);
  return 1;
}

KivStatus RunPreSmiHooks(u32 smiValue, u32 flashAddress, u32 length, const void* data, const void* progress) {
  return RunSmiHooks(kKivPackageHooks.PreSmi, smiValue, flashAddress, length, data, progress);
}

KivStatus RunPostSmiHooks(u32 smiValue, u32 flashAddress, u32 length, const void* data, const void* progress) {
  return RunSmiHooks(kKivPackageHooks.PostSmi, smiValue, flashAddress, length, data, progress);
}

// Without a buffer, or in one too short to hold the head, there is no head
// to keep.
void SaveSmiRequestHeader(u32 smiValue) {
  const ByteReader buffer = SmiBufferReader();
  if (IsBlockRequest(smiValue)) {
    (void)buffer.ReadBytes(0, mBlockRequestHead, sizeof mBlockRequestHead);
  } else if (smiValue == SMI_ROM_INFO) {
    (void)buffer.ReadBytes(0, mRomInfoHead, sizeof mRomInfoHead);
  }
}

// The firmware's Implemented byte of the ROM information is its answer, not
// part of the request: it stays as the buffer holds it.
void RestoreSmiRequestHeader(u32 smiValue) {
  const ByteReader buffer = SmiBufferReader();
  if (IsBlockRequest(smiValue) && buffer.Contains(0, sizeof mBlockRequestHead)) {
    memcpy(gpIntrBuf, mBlockRequestHead, sizeof mBlockRequestHead);
  } else if (smiValue == SMI_ROM_INFO && buffer.Contains(0, sizeof mRomInfoHead)) {
    u8 implemented = 0;
    (void)buffer.ReadU8(kRomInfoImplementedOffset, &implemented);
    memcpy(gpIntrBuf, mRomInfoHead, sizeof mRomInfoHead);
    gpIntrBuf[kRomInfoImplementedOffset] = implemented;
  }
}

KivStatus EmptySmiHook(u32, u32, u32, const void*, const void*) { return KIV_SUCCESS; }

void ResetSmiBufferState() {
  ResetSmiDataBuffer();
  memset(mBlockRequestHead, 0, sizeof mBlockRequestHead);
  memset(mRomInfoHead, 0, sizeof mRomInfoHead);
}
