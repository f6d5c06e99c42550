// The Tallow requests (HXPR type 0x72): update packages handed to the
// firmware that alone writes the flash while Tallow protection is on.
#include "TallowRequests.h"

#include <string.h>

#include "HxprCore.h"
#include "KivCore.h"
#include "SecureChannel.h"
#include "SmiBuffer.h"
#include "VerboseLog.h"

namespace {

constexpr SecureChannel kTallowChannel = {
    .TypeCode = HXPR_TYPE_TALLOW,
    .Send = SendTallowSmi,
    .PrintsMessage = false,
    .TracesSession = true,
};

// The Tallow set method has no waits of its own: nothing sets them, and the
// engineering-mode delays belong to the secure-flash set method alone.
constexpr SetMethodWaits kTallowWaits = {0, 0};

// The firmware's answer byte of the request just sent; 0 without one.
u8 TallowAnswer() {
  u8 answer = 0;
  return HxprAnswer().ReadU8(kSecureAnswerOffset, &answer) ? answer : 0;
}

// A request whose block lies behind the end mark: Size grows by the block,
// the block goes out and, answered, comes back in place.
int ExchangeTallowBlock(u8 subFunction, u8* block, u32 length, bool sendBlock) {
  if (PrepareTallowRequest(subFunction) == nullptr) {
    return 0;
  }
  const std::span<u8> buffer = HxprBuffer();
  const u16 size = static_cast<u16>(kSecureBlockOffset + length);
  if (!PutHxprU16(buffer, offsetof(HXPR_STRUCT_V2, Size), size) ||
      (sendBlock && !PutHxprBytes(buffer, kSecureBlockOffset, block, length)) ||
      !HxprAnswer().Contains(kSecureBlockOffset, length)) {
    return 0;
  }
  SendTallowSmi();
  const u8 answer = TallowAnswer();
  if (answer == kTallowRefused) {
    return -1;
  }
  if (answer == kTallowAnswered) {
    (void)HxprAnswer().ReadBytes(kSecureBlockOffset, block, length);
  }
  return 0;
}

}  // namespace

void SendTallowSmi() {
  KIV_TRACE(4, "ShadowFlash\n");
  KIV_TRACE(4, "HXPR_SWSMI_PORT 0x26 in\n");
  gOsServices->SmiWrite8(kTallowSmiPort, HXPR_SWSMI_PORT);
  KIV_TRACE(4, "HXPR_SWSMI_PORT 0x26 out\n");
}

u8* PrepareTallowRequest(u8 subFunction) { return PrepareSecureRequest(kTallowChannel, subFunction); }

bool LoadTallowImagePiece(const u8* piece, u32 offset, u32 length, SecureUploadProgress progress) {
  return LoadImagePiece(kTallowChannel, piece, offset, length, progress);
}

i8 SetTallowMethod(FlashSessionBlock* block) { return ExchangeSessionBlock(kTallowChannel, block, kTallowWaits); }

bool QueryTallowActive() {
  if (PrepareTallowRequest(TALLOW_ACTIVE_QUERY) == nullptr) {
    return false;
  }
  SendTallowSmi();
  return TallowAnswer() == kTallowAnswered;
}

int ReadTallowInfo(u8 (&info)[kTallowInfoSize]) {
  return ExchangeTallowBlock(TALLOW_READ_INFO, info, kTallowInfoSize, false);
}

int ExchangeTallowRecord(u8 (&record)[kTallowExchangeSize]) {
  return ExchangeTallowBlock(TALLOW_EXCHANGE, record, kTallowExchangeSize, true);
}
