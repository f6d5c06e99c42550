// The EC requests: the firmware programs the embedded controller's own flash
// for the utility (HXPR type 0x54: begin, size query, erase, write, verify,
// end), and tells whether the battery and power allow it (type 0x5B).
//
// The EC image item calls BeginEcFlash, GetEcFlashSize, EraseEcFlash,
// WriteEcFlash, VerifyEcFlash and EndEcFlash in this order: the erase goes by
// the unit the size query answered.
#pragma once

#include "HxprEcRecords.h"
#include "KivBase.h"
#include "KivStatus.h"

// Told after each attempt of a chunk loop: the bytes done, the total and the
// chunk's length. The size query tells (0, 0, the image's size in KB).
using EcProgress = void (*)(u32 done, u32 total, u32 chunk);

// One EC request: the data (length bytes, or none when null) go to offset
// 1024 of the SMI data buffer, the begin carries argument. 0 done; the
// firmware's error bit as 164-171; 173 for any other answer or none; 163
// when the size query's answer is not the length passed (the image's size in
// KB); 34 without memory or room for the data.
KivStatus SendEcRequest(u8 subFunction, u32 length, u32 argument, const u8* data);
// ~(sum of the length / 4 whole u32 words); 0 without data.
u32 EcDwordChecksum(const u8* data, u32 length);

// Sub-function 1; success opens the sequence for the run.
KivStatus BeginEcFlash();
// Sub-function 4 once the sequence was opened, else 0 and nothing sent.
KivStatus EndEcFlash();
// Asks the firmware for the EC flash size: *size holds the image's size in
// bytes and gets the firmware's (KB x 1024) back; 163 when they differ.
KivStatus GetEcFlashSize(u32* size, EcProgress progress);
// The chunk loops: each chunk is sent until it succeeds, and the loop gives
// up at the 21st failure in all with that failure's status.
KivStatus EraseEcFlash(u32 length, EcProgress progress);
KivStatus WriteEcFlash(u32 length, const u8* image, EcProgress progress);
KivStatus VerifyEcFlash(u32 length, const u8* image, EcProgress progress);

// True when the firmware lets the EC be updated, and also when it cannot
// tell (no HXPR, 213; the request not handled). False when it refuses (13,
// its message printed) or without memory (34).
bool CheckEcBattery();
KivStatus GetEcBatteryError();

void ResetEcState();
