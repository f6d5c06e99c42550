/*
 * Fakes the firmware end of the program's SMI data buffer inside a fuzz run. ServeFirmware or its
 * two run wrappers store the target's handler and a grant limit in namespace state and put three
 * fakes into the OS service table. The program then obtains the one heap block, and each SMI byte
 * it writes is passed with that block to the handler. The handlers use the free helpers below to
 * answer HXPR and flash block requests. ReleaseFirmwareBuffer must run between runs, because a
 * second grant is refused while a block is held.
 */
#include "FakeFirmware.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "FuzzSupport.h"
#include "FlashRecords.h"
#include "HxprRecords.h"
#include "SmiBuffer.h"

namespace {

FirmwareHandler mHandler = nullptr;
u32 mGrantLimit = 0;
u8* mBuffer = nullptr;
u32 mBufferSize = 0;

// One buffer for the run: the program obtains it once.
bool FirmwareAllocPhysicalBuffer(u32 size, u64* physical, void** virtualAddress) {
  // A second request is refused even when it fits, so each run's block is the one the handler
  // sees; ReleaseFirmwareBuffer clears mBuffer for the next run.
  if (size > mGrantLimit || mBuffer != nullptr) {
    return false;
  }
  mBuffer = static_cast<u8*>(malloc(size));
  mBufferSize = size;
  *physical = kFakeBufferPhysical;
  *virtualAddress = mBuffer;
  // When malloc fails the block stays null, so a later call may still try.
  return mBuffer != nullptr;
}

int FirmwareFreePhysicalBuffer(u64 physical, u32 size) {
  // The block is not freed here; only ReleaseFirmwareBuffer frees it, so the handler can still
  // inspect it after the program lets go.
  Check(physical == kFakeBufferPhysical && size == mBufferSize);
  return 1;
}

// The port is ignored: each byte write counts as an SMI, and before a grant the handler gets a
// null buffer and size 0.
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

void StartServedRun(FuzzInput* input, FirmwareHandler handler, void (*adjust)(OsServiceTable*)) {
  // For example an input byte of 0x23 gives 35 % 16 = 3, so the limit is 5 steps.
  const u32 grant = 2 * kSmiBufferSizeStep + (input->Byte() % 16) * kSmiBufferSizeStep;
  // The run keeps a pointer to the table: it outlives this call.
  static OsServiceTable services;
  services = FuzzOsServices();
  ServeFirmware(&services, handler, grant);
  if (adjust != nullptr) {
    adjust(&services);
  }
  StartFuzzRun(&services);
  // The fake grants only sizes up to the limit, so the check demands that the program's step-down
  // stops exactly on the limit.
  Check(AllocSmiBuffer() == KIV_SUCCESS && SmiBufferSize == grant);
}

void RunServedAtNominalSize(FuzzInput& input, FirmwareHandler handler, void (*run)(FuzzInput& input),
                            void (*adjust)(OsServiceTable*)) {
  OsServiceTable services = FuzzOsServices();
  ServeFirmware(&services, handler, kSmiBufferNominalSize);
  if (adjust != nullptr) {
    adjust(&services);
  }
  StartFuzzRun(&services);
  run(input);
  // The run ends before the block is freed, so the program's state has let go of it first.
  EndFuzzRun();
  ReleaseFirmwareBuffer();
  // The table is local and dies on return, so it is uninstalled here.
  InstallOsServices(nullptr);
}

u8* FirmwareBuffer() { return mBuffer; }
u32 FirmwareBufferSize() { return mBufferSize; }

void ReleaseFirmwareBuffer() {
  free(mBuffer);
  mBuffer = nullptr;
  mBufferSize = 0;
}

void AnswerHxprFromInput(FuzzInput* input, u8* buffer, u32 size) {
  constexpr u32 kMaxPatches = 4;
  const u16 status = input->U16();
  const u16 messageAt = input->U16();
  memcpy(buffer + offsetof(HXPR_STRUCT_V2, dwRetuenStatus), &status, sizeof status);
  memcpy(buffer + offsetof(HXPR_STRUCT_V2, Size), &messageAt, sizeof messageAt);
  // The patch count is 0 to 4 inclusive.
  const u32 patches = input->Byte() % (kMaxPatches + 1);
  for (u32 i = 0; i < patches; i++) {
    // size must be nonzero; the copy is cut at the block's end, so a 32-byte patch at 0xFF0 in a
    // 0x1000 block copies 16 bytes.
    const u32 at = input->U16() % size;
    const std::span<const u8> bytes = input->Sized8();
    std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), size - at), buffer + at);
  }
}

bool InsideAny(const std::vector<FlashRange>& ranges, const FlashBlockRequest& request) {
  for (const FlashRange& range : ranges) {
    if (range.Contains(request.FlashAddress, request.Length)) {
      return true;
    }
  }
  return false;
}

FlashBlockRequest CheckedFlashRequest(u8 value, const u8* buffer, u32 size, u64 flashSize) {
  FlashBlockRequest head;
  memcpy(&head, buffer, sizeof head);
  // Widened to 64 bits so address plus length cannot wrap: 0xFFFFF000 + 0x2000 stays above any
  // 32-bit flash size.
  Check(static_cast<u64>(head.FlashAddress) + head.Length <= flashSize);
  // An erase carries no data, so only reads and writes are bounded by the buffer.
  Check(value == SMI_FLASH_ERASE || head.Length <= size - kFlashRequestDataOffset);
  return head;
}

// Does no bounds checks of its own; callers run CheckedFlashRequest first.
void ServeNorFlashRequest(u8 value, u8* buffer, u8* flash, bool change) {
  FlashBlockRequest head;
  memcpy(&head, buffer, sizeof head);
  // Status is cleared before the switch, so even an unknown value or a skipped change is answered
  // done.
  buffer[offsetof(FlashBlockRequest, Status)] = 0;
  u8* at = flash + head.FlashAddress;
  u8* data = buffer + kFlashRequestDataOffset;
  switch (value) {
    case SMI_FLASH_READ:
      memcpy(data, at, head.Length);
      break;
    case SMI_FLASH_ERASE:
      if (change) {
        memset(at, 0xFF, head.Length);
      }
      break;
    case SMI_FLASH_WRITE:
      for (u32 i = 0; i < head.Length && change; i++) {
        // A NOR write can only clear bits: old 0xF0 with data 0x3C leaves 0x30.
        at[i] &= data[i];
      }
      break;
  }
}

void ServeScriptedFlashRequest(u8 value, u8* buffer, u8* flash, const std::vector<u8>& script, size_t* at) {
  // For example the script {1, 0, 3} answers failed, then done, then a skipped change, then done
  // for all later requests.
  const u8 fault = *at < script.size() ? script[(*at)++] : 0;
  if (fault == 1 || fault == 2) {
    buffer[offsetof(FlashBlockRequest, Status)] = fault == 1 ? kFlashStatusFailed : kFlashStatusUnprocessed;
    return;
  }
  // A flaky part: the erase or write is answered done and did nothing.
  ServeNorFlashRequest(value, buffer, flash, fault != 3);
}

void FillFlashContents(u8* bytes, u64 length, u8 fill) {
  if (fill < 2) {
    memset(bytes, fill == 0 ? 0xFF : 0x00, length);
    return;
  }
  for (u64 at = 0; at < length; at++) {
    // For fill 2, byte 0 is 2 >> 3 = 0 and byte 1 is 133 >> 3 = 16.
    bytes[at] = static_cast<u8>((at * 131 + fill) >> 3);
  }
}
