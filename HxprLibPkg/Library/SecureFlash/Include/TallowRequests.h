// The Tallow requests (HXPR type 0x72): with the firmware protection Tallow
// on, only the firmware writes the flash, and the utility hands it update
// packages through these requests. They have the shape of the secure-flash
// requests (SecureFlashLib.h) but are raised on port 0xB2 whatever the
// machine's SMI port is, without the SMI hooks, and no firmware message is
// printed.
#pragma once

#include "KivBase.h"
#include "SecureFlashLib.h"
#include "SecureFlashRecords.h"

// The port the firmware protection listens on.
inline constexpr u16 kTallowSmiPort = 0xB2;

// SMI 0x26 on port 0xB2, with its level-4 trace lines.
void SendTallowSmi();
// Clears the SMI data buffer and builds the request's head there; null
// without a buffer.
u8* PrepareTallowRequest(u8 subFunction);
// Sub-function 2: false without room for the piece or when the firmware
// leaves it busy; else progress(length, offset + length, 1) and true.
bool LoadTallowImagePiece(const u8* piece, u32 offset, u32 length, SecureUploadProgress progress);
// Sub-function 8: the firmware's ErrorCode (0 accepted), copied back into
// block; -1 without a buffer.
i8 SetTallowMethod(FlashSessionBlock* block);
// Sub-function 0x80: true only when the firmware answers 1.
bool QueryTallowActive();
// Sub-function 1: -1 refused (answer 2); 0 with the 1036 bytes copied for
// answer 1, 0 and info untouched for any other answer or without a buffer.
int ReadTallowInfo(u8 (&info)[kTallowInfoSize]);
// Sub-function 0x10: the 36 bytes go out and come back as ReadTallowInfo's
// do.
int ExchangeTallowRecord(u8 (&record)[kTallowExchangeSize]);
