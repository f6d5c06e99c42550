// The secure-flash library: on a firmware that takes only signed updates the
// utility asks it which methods it allows (its policy), uploads the signed
// image piece by piece (HXPR type 0x70) and hands it a FlashSessionBlock
// that says which sections the image holds and how to apply it. The firmware
// checks the signature and answers in that block. The library also keeps the
// firmware's keyed string table (type 0x71), whose names replace option
// words.
//
// One policy, one upload and one commit per run: the library's queue item
// loads the policy early in the execute pass, the update items note their
// sections, upload once and commit once, however many of them ask.
#pragma once

#include "KivBase.h"
#include "KivCore.h"
#include "SecureFlashRecords.h"

// The bool and u8 answers below are the secure-flash interface's own, not
// KivStatus; the items turn them into statuses.

// Told after each piece: (the image's size, the piece's offset, 1), and
// (0, 0, 0) once the whole image is up. A single piece tells (its length,
// its offset + length, 1).
using SecureUploadProgress = void (*)(u32 total, u32 done, u32 active);

// The queue item's execute step: loads the policy and traces whether that
// succeeded. Never fails the run: KIV_SUCCESS.
KivStatus GetFlashPolicyFromBios(QueueItemList* queue, u32 index);

// Asks the firmware for its policy; on success the run's FlashSessionBlock
// starts afresh (FlashOpType none, no sections).
bool LoadFlashPolicy();
bool IsFlashPolicyLoaded();
// False when no policy was loaded.
bool CopyFlashPolicy(SecureFlashPolicy* policy);
// The policy's 256-byte key; null when no policy was loaded.
const u8* GetFlashPolicyKey();

// An item's part of the run's block: the lower of the methods wins (recovery
// before capsule before runtime), the section's bit is added, and with a
// name its first 16 bytes become FwImage; ImageSize becomes size.
void NoteSecureSection(u8 method, u32 sectionBit, const char* romFileName, u32 imageSize);
u8 GetFlashOpType();
// The run's block as it stands.
const FlashSessionBlock& GetFlashSessionBlock();

// Sends the image in pieces of kSecurePieceSize, at image offsets start,
// start + 0x8800, ...; true at once when it was uploaded in this run. False
// when a piece is not taken, or when the image's end lies beyond what a u32
// offset reaches (nothing sent then).
bool UploadSecureImage(const u8* image, u32 size, u32 start, SecureUploadProgress progress);
bool UploadSecureImagePiece(const u8* piece, u32 offset, u32 length, SecureUploadProgress progress);
// Sends the run's block once: the firmware's ErrorCode (0 accepted; the
// items report a non-zero one as 24), 0 without a request after an
// accepted commit, 0xFF (-1) without an SMI data buffer.
u8 CommitFlashSession();

// The ROM image inside a signed image: the image plus the u16 at byte 28
// when the image begins with kSignedImageGuid; null when it does not, when
// the offset does not pass the header's own fields, or when the image ends
// at or before it.
const u8* FindSignedImagePayload(const u8* image, u32 size);

// The requests. Each clears the SMI data buffer and builds its head there;
// PrepareSecureFlashRequest gives the buffer, or null without one.
u8* PrepareSecureFlashRequest(u8 subFunction);
// False when the firmware leaves the policy busy (its message printed).
bool GetFlashPolicy(SecureFlashPolicy* policy);
// The firmware's ErrorCode, copied back into block; -1 without a buffer.
// Waits the set-method delays around the SMI.
i8 SetFlashMethod(FlashSessionBlock* block);
// False without room in the buffer for the piece, for a piece whose end a
// u32 offset does not reach, or when the firmware leaves it busy.
bool LoadSecureImagePiece(const u8* piece, u32 offset, u32 length, SecureUploadProgress progress);
// SMI 0x26 on the SMI port without the SMI hooks.
void SendSecureFlashSmi();
// Level-4 trace of every field.
void DumpFlashSessionBlock(const FlashSessionBlock& block);

// The waits around the set method's SMI, in units of 10 ms (the
// engineering-mode item sets them).
void SetSfmdtBeforeDelay(u32 delay);
void SetSfmdtAfterDelay(u32 delay);

// The firmware's keyed string table: false when it has none (or no memory).
// Rows are taken only as far as they lie inside the SMI data buffer.
bool LoadKeyedStringTable();
// The Name of the first row with the key, cut to its 16 bytes and
// terminated; null when no row has it.
const char* FindKeyedName(u8 key);
// The 256-byte Data of the first row with the key; null when none has it.
const u8* FindKeyedData(u8 key);
// Rows kept from the last load (0 after a free).
u32 KeyedStringCount();
void FreeKeyedStringTable();

// Forgets the policy, the block, the flags, the delays and the table: the
// run's reset.
void ResetSecureFlashState();
