// What the secure-flash requests (type 0x70) and the Tallow requests (type
// 0x72) share: the request head, an image piece and the set method. The two
// differ only in their record type, the SMI routine and whether the
// firmware's message is printed.
#pragma once

#include "KivBase.h"
#include "SecureFlashLib.h"
#include "SecureFlashRecords.h"

struct SecureChannel {
  u8 TypeCode;
  void (*Send)();
  bool PrintsMessage;  // the firmware's message after each request
  bool TracesSession;  // the set method's block traced before and after the SMI
};

// Clears the SMI data buffer and builds {header, record {sub-function, 0},
// end mark} there; the buffer, or null without one that holds the head.
u8* PrepareSecureRequest(const SecureChannel& channel, u8 subFunction);

// One image piece through the channel (see LoadSecureImagePiece).
bool LoadImagePiece(const SecureChannel& channel, const u8* piece, u32 offset, u32 length,
                    SecureUploadProgress progress);

// The waits around the set method's SMI, in units of 10 ms. A non-zero wait
// before also prints both engineering-mode lines.
struct SetMethodWaits {
  u32 Before;
  u32 After;
};

// The set method through the channel: the block goes out with ErrorCode 1
// and comes back as the firmware answered; its ErrorCode, -1 without a
// buffer.
i8 ExchangeSessionBlock(const SecureChannel& channel, FlashSessionBlock* block, SetMethodWaits waits);
