// What the secure-flash (type 0x70) and Tallow (type 0x72) requests share:
// the request head, one image piece and the set method.
#include "SecureChannel.h"

#include <string.h>

#include <algorithm>

#include "HxprCore.h"
#include "KivCore.h"
#include "SmiDataBuffer.h"
#include "VerboseLog.h"

u8* PrepareSecureRequest(const SecureChannel& channel, u8 subFunction) {
  const std::span<u8> buffer = HxprBuffer();
  if (buffer.size() < kSecureBlockOffset) {
    return nullptr;
  }
  memset(buffer.data(), 0, buffer.size());
  const SecureFlashRecord record = {subFunction, 0};
  if (BuildHxprRequest(buffer, channel.TypeCode, record) != KIV_SUCCESS) {
    return nullptr;
  }
  return buffer.data();
}

// The piece's bytes and its end are checked before anything is cleared or
// sent: a piece the buffer cannot carry, or whose end lies beyond a u32
// image offset, is not sent at all.
bool LoadImagePiece(const SecureChannel& channel, const u8* piece, u32 offset, u32 length,
                    SecureUploadProgress progress) {
  if ((piece == nullptr && length != 0) || u64{offset} + length > UINT32_MAX ||
      u64{kSecurePieceDataOffset} + length > HxprBuffer().size()) {
    KIV_TRACE(4, "Image piece 0x%08X+0x%X not sent: it does not fit\n", offset, length);
    return false;
  }
  if (PrepareSecureRequest(channel, SECURE_FLASH_IMAGE_PIECE) == nullptr) {
    return false;
  }
  const SecureImagePiece head = {SmiBufferPhysical + kSecurePieceDataOffset, offset, length, 1};
  const std::span<u8> buffer = HxprBuffer();
  if (!PutHxprBytes(buffer, kSecureBlockOffset, &head, sizeof head) ||
      (length != 0 && !PutHxprBytes(buffer, kSecurePieceDataOffset, piece, length))) {
    return false;
  }
  channel.Send();
  if (channel.PrintsMessage) {
    PrintHxprMessage();
  }
  u8 busy = 1;
  if (!HxprAnswer().ReadU8(kSecurePieceBusyOffset, &busy) || busy != 0) {
    KIV_TRACE(4, "Image piece 0x%08X+0x%X not taken\n", offset, length);
    return false;
  }
  if (progress != nullptr) {
    progress(length, offset + length, 1);
  }
  return true;
}

namespace {

// A wait in units of 10 ms, at most what the platform's sleep counts.
void WaitTens(u32 tens) { SleepMs(static_cast<int>(std::min<u64>(u64{tens} * 10, INT32_MAX))); }

}  // namespace

i8 ExchangeSessionBlock(const SecureChannel& channel, FlashSessionBlock* block, SetMethodWaits waits) {
  if (PrepareSecureRequest(channel, SECURE_FLASH_SET_METHOD) == nullptr) {
    return -1;
  }
  FlashSessionBlock sent = *block;
  sent.ErrorCode = 1;
  if (!PutHxprBytes(HxprBuffer(), kSecureBlockOffset, &sent, sizeof sent)) {
    return -1;
  }
  if (channel.TracesSession) {
    KIV_TRACE(4, "Before sending...\n");
    DumpFlashSessionBlock(sent);
  }
  // The firmware writes a runtime session's image before it answers: a
  // write of the run. A capsule or recovery session leaves the update
  // pending instead (SetUpdatePending).
  if (block->FlashOpType == SECURE_METHOD_RUNTIME) {
    BeginUpdateWrite();
  }
  if (waits.Before != 0) {
    gPrint("[EGM_SFMDT] Secure Flash SetMethod SMI Before Delay Time:%d...\n", static_cast<int>(waits.Before));
    WaitTens(waits.Before);
  }
  channel.Send();
  if (waits.After != 0) {
    WaitTens(waits.After);
  }
  if (waits.Before != 0) {
    gPrint("[EGM_SFMDT] Secure Flash SetMethod SMI After Delay Time:%d...\n", static_cast<int>(waits.After));
  }
  if (channel.PrintsMessage) {
    PrintHxprMessage();
  }
  FlashSessionBlock answer = sent;
  (void)HxprAnswer().Read(kSecureBlockOffset, &answer);
  if (channel.TracesSession) {
    KIV_TRACE(4, "After sending...\n");
    DumpFlashSessionBlock(answer);
  }
  *block = answer;
  return static_cast<i8>(answer.ErrorCode);
}

void DumpFlashSessionBlock(const FlashSessionBlock& block) {
  if ((GetLogMask() & 4) == 0) {
    return;
  }
  // The packed fields are copied out before they reach the variadic call.
  const u32 section = block.ROMSection;
  const u32 imageSize = block.ImageSize;
  KIV_TRACE(4, "FlashSessionBlock at %p\n", static_cast<const void*>(&block));
  KIV_TRACE(4, "\tFlashOpType : 0x%02X\n", block.FlashOpType);
  KIV_TRACE(4, "\tROMSection : 0x%08X\n", section);
  KIV_TRACE(4, "\tFwImage :\n");
  LogHexDump(4, block.FwImage, sizeof block.FwImage, true);
  KIV_TRACE(4, "\tImageSize : 0x%08X\n", imageSize);
  KIV_TRACE(4, "FlashSessionBlock ErrorCode: 0x%02X\n", block.ErrorCode);
}
