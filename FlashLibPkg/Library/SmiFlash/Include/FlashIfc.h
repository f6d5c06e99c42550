// The SMI flash interface: the firmware reads, erases and writes the flash on
// the utility's behalf, one request at a time, through the SMI data buffer.
//
// Two flavours of request: the retry requests send a range in units of
// gFlashBlockUnit and send a unit again while the firmware leaves it
// unprocessed (up to 5 times); the block requests send one request and take
// its answer.
#pragma once

#include "FlashRecords.h"
#include "KivBase.h"
#include "KivStatus.h"

// A request reports its progress with three values; what they mean depends
// on the request (see below) and on the kind of callback.
using ProgressCallback = void (*)(u32, u32, u32);

// The unit in which the retry requests split a range, and the ROM size passed
// to their progress; both set from the firmware's ROM information.
extern u32 gFlashBlockUnit;
extern u32 gRomSize;

inline constexpr u32 kFlashRequestAttempts = 5;

// Asks the firmware for flash access (SMI 0x20) and arranges for it to be
// handed back at exit. KIV_SUCCESS, KIV_ERR_BIOS_BUFFER without an SMI data
// buffer, KIV_ERR_WRITE_PROTECTED / KIV_ERR_POWER_CORD /
// KIV_ERR_PLATFORM_CONDITION when the firmware refuses, or what the post-SMI
// hooks answer.
KivStatus EnableFlash();
// Hands flash access back (SMI 0x24) when it is held; otherwise nothing.
// Returns KIV_SUCCESS.
KivStatus DisableFlash();
bool IsFlashEnabled();

// The ROM information (SMI 0x25, twice for a version-14 firmware), left in
// the SMI data buffer. KIV_SUCCESS, or KIV_ERR_FLASH_INFO without a buffer
// that holds the answer or when the version-14 answer stays unfilled.
KivStatus GetRomInfo(u8** answer);
// True when the answer is the filled-in version-14 form (RomInfoEX).
bool IsRomInfoExtended();

// Retry flavour. Progress, when given, is called with (unit address,
// gRomSize, unit length) for every unit (the erase: once for the range).
// The write, read and verify send whole units, and a remainder shorter than a
// unit as one shorter request of its own. KIV_SUCCESS, or the request's
// failure: KIV_ERR_FLASH_ERASE / KIV_ERR_FLASH_WRITE / KIV_ERR_FLASH_READ /
// KIV_ERR_FLASH_VERIFY.
KivStatus EraseFlashWithRetry(u32 address, u32 length, ProgressCallback progress);
KivStatus WriteFlashWithRetry(u32 address, u32 length, const u8* data, ProgressCallback progress);
KivStatus ReadFlashWithRetry(u32 address, u32 length, u8* data, ProgressCallback progress);
KivStatus VerifyFlashWithRetry(u32 address, u32 length, const u8* data, ProgressCallback progress);

// Block flavour: one request of exactly the length given. Progress, when
// given, is called afterwards with (length, address, result). KIV_SUCCESS,
// or KIV_ERR_FLASH_ERASE / KIV_ERR_FLASH_WRITE / KIV_ERR_FLASH_READ /
// KIV_ERR_FLASH_VERIFY.
KivStatus EraseFlashBlock(u32 address, u32 length, ProgressCallback progress);
KivStatus WriteFlashBlock(u32 address, u32 length, const u8* data, ProgressCallback progress);
KivStatus ReadFlashBlock(u32 address, u32 length, u8* data, ProgressCallback progress);
KivStatus VerifyFlashBlock(u32 address, u32 length, const u8* data, ProgressCallback progress);

// The fault-tolerant control request (SMI 0x28). The answer stays readable
// through the getters until the next one.
void FaultTolerantControl(u32 function);
bool QueryFaultTolerantSupport();
bool StartFaultTolerantBackup();
// What a poll of the backup found: still running, no longer running (done,
// or a block type to rewrite), or no answer at all.
enum class FaultTolerantPoll : u8 { Running, Finished, Unanswered };
FaultTolerantPoll PollFaultTolerantBackup();
// The percent done while the last answer is "running", else -1.
int GetFaultTolerantProgress();
// The block type to reflash while the last answer asks for one, else 0.
int GetFaultTolerantBlockType();
void FaultTolerantBlocksDone();
void FaultTolerantStartDone();
void FaultTolerantFlashDone();

// Forgets the interface's state: tests only.
void ResetFlashInterfaceState();
