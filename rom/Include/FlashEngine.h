// The flash block engine: turns "write this image into these parts of the
// flash" into single requests of the SMI flash interface. It works on a
// flash image, a buffer of gRomSize bytes in which flash offset A lies at
// image + A, and offers three ways in: whole blocks of the block table
// (RunBlockSteps over a BlockSelection), address ranges in chunks of the
// block unit, and a list of flash patches rewritten by range.
//
// Every operation retries failed requests, may pause before every flash SMI
// (SmiDelayHook) and reports progress through the callbacks of Progress.h.
#pragma once

#include "FlashIfc.h"
#include "ItemList.h"
#include "KivBase.h"
#include "Progress.h"

// StepMask bits: which of the block steps RunBlockSteps runs.
enum : u8 {
  FLASH_STEP_ERASE = 0x01,
  FLASH_STEP_PROGRAM = 0x02,
  FLASH_STEP_VERIFY = 0x04,
  FLASH_STEP_ALL = 0x07,
};

// One byte per row of the block table, in row order; nonzero marks the row.
// The caller allocates (zero-filled, one byte per row), fills, installs and
// frees it; the engine only reads it.
using BlockSelection = u8;

struct FlashEngineSettings {
  u8 RetryCount;                    // tries per failed request in the retry loops
  u8 RetryDelayMs;                  // pause before each attempt of RetryOperation
  u32 SmiDelayMs;                   // pause before every flash SMI while SmiDelayDue is set
  u32 SmiDelayBlockCount;           // 0: every flash SMI is delayed; n: only those of every n-th row
  u8 SmiDelayDue;                   // the block in hand is one whose SMIs are delayed
  u8 StepMask;                      // FLASH_STEP_*
  const BlockSelection* Selection;  // null: the block steps handle nothing
  u8 CompareFirst;                  // compare-first setting; nothing turns it on
};

extern FlashEngineSettings gFlashEngineSettings;

inline constexpr u8 kDefaultRetryCount = 5;
// The repair of VerifyRepairFlashRange rewrites a chunk this often, whatever
// RetryCount says.
inline constexpr u32 kRepairAttempts = 5;

// RetryCount 5, SmiDelayBlockCount 0, no Selection, progress context none
// with block total 0, patch list emptied (its records freed).
void ResetFlashEngine();
// Every setting back to its initial value, then ResetFlashEngine: tests only.
void ResetFlashEngineState();

u8 GetRetryCount();
void SetRetryDelay(u8 milliseconds);
u8 GetRetryDelay();
void SetSmiDelayBlockCount(u32 count);
u32 GetSmiDelayBlockCount();
// SmiDelayMs = 1.
void EnableSmiDelay();
// SmiDelayMs = ms, and says so on the console.
void SetSmiDelayTime(u32 milliseconds);
void SetSmiDelayDue(u8 due);

// The first pre-SMI hook: sleeps SmiDelayMs when a delay is set and due.
// Returns KIV_SUCCESS so that the next hook runs.
KivStatus SmiDelayHook(u32 smiValue, u32 flashAddress, u32 length, const void* data, const void* progress);

// ---------------------------------------------------------------------------
// Requests and retries

// A request on one chunk: KIV_SUCCESS, else its status. data holds the
// chunk's bytes to write or compare, or receives what a read finds; only a
// read writes through it.
using FlashChunkOp = KivStatus (*)(u32 address, u32 length, u8* data);

// firstStatus KIV_SUCCESS returns KIV_SUCCESS at once. Otherwise op runs again, after a pause of
// RetryDelayMs each time, until it succeeds or RetryCount further attempts
// have failed; the last status is returned then.
KivStatus RetryOperation(FlashChunkOp op, u32 address, u32 length, u8* data, KivStatus firstStatus);
// EraseFlashBlock: KIV_SUCCESS or KIV_ERR_FLASH_ERASE.
KivStatus EraseChunkRetryOp(u32 address, u32 length, u8* data);
// Erase, then write: the write's KIV_SUCCESS or KIV_ERR_FLASH_WRITE.
KivStatus ProgramChunkRetryOp(u32 address, u32 length, u8* data);
// Erase, write, then compare: the compare's KIV_SUCCESS or
// KIV_ERR_FLASH_VERIFY.
KivStatus VerifyChunkRetryOp(u32 address, u32 length, u8* data);

// ---------------------------------------------------------------------------
// Whole blocks of the installed Selection; image may not be null
// (KIV_ERR_OUT_OF_MEMORY).

// Erase, program and verify as StepMask says, each step over all marked
// blocks before the next; the first failing step's status
// (KIV_ERR_FLASH_ERASE, KIV_ERR_FLASH_WRITE, KIV_ERR_FLASH_VERIFY or
// KIV_ERR_OUT_OF_MEMORY) ends the run after a "\n". Before any request,
// every marked row must lie inside the ROM and share no byte with another
// marked row: otherwise nothing is sent and the status is the one the first
// step of the mask fails with.
KivStatus RunBlockSteps(const u8* image);
KivStatus EraseSelectedBlocks(const u8* image);
KivStatus ProgramSelectedBlocks(const u8* image);
KivStatus VerifySelectedBlocks(const u8* image);
// Reads every block of one type into buffer at the block's position (the
// sum of the sizes of the rows before it). KIV_SUCCESS,
// KIV_ERR_OUT_OF_MEMORY or KIV_ERR_FLASH_READ.
KivStatus ReadBlocksOfType(u8* buffer, u8 type);

// ---------------------------------------------------------------------------
// Address ranges [offset, offset + length) of the flash, in chunks of the
// block unit. progress is a range-mode callback of Progress.h, or null. A
// range that leaves the ROM, or no block unit, gives the operation's status
// (KIV_ERR_FLASH_READ, KIV_ERR_FLASH_ERASE, KIV_ERR_FLASH_WRITE,
// KIV_ERR_FLASH_VERIFY) without a request.

KivStatus ReadFlashRange(u32 offset, u32 length, u8* buffer, ProgressCallback progress);
// The whole ROM with the "Reading flash" line. KIV_SUCCESS or
// KIV_ERR_FLASH_READ.
KivStatus ReadWholeRom(u8* buffer);
KivStatus EraseFlashRange(u32 offset, u32 length, ProgressCallback progress);
KivStatus ProgramFlashRange(u32 offset, u32 length, const u8* data, ProgressCallback progress);
// Compares; a chunk that differs is erased, written and compared again.
KivStatus VerifyFlashRange(u32 offset, u32 length, const u8* data, ProgressCallback progress);
// Compares; a chunk that differs is written and compared again, never erased.
KivStatus VerifyRepairFlashRange(u32 offset, u32 length, const u8* data, ProgressCallback progress);

// The same with the "Erasing", "Updating" and "Verifying" lines; data is
// image + offset (image null: KIV_ERR_OUT_OF_MEMORY).
KivStatus EraseRangeWithProgress(u32 offset, u32 length);
KivStatus ProgramRangeWithProgress(const u8* image, u32 offset, u32 length);
KivStatus VerifyRangeWithProgress(const u8* image, u32 offset, u32 length, u8 repair);

// ---------------------------------------------------------------------------
// Flash patches: areas rewritten by range without touching the rest of their
// blocks. The builder allocates a record zero-filled with MemAlloc, sets
// Offset, Size, HasFfsHeader, CompareFirst and CheckPlacement, and hands it
// to AddFlashPatch.

struct FlashPatch {
  u32 Offset;      // flash offset of the area (of its FFS file with HasFfsHeader)
  u32 Size;        // bytes of the area
  u32 BlockStart;  // StAddr of the block holding the first payload byte (placement)
  u32 BlockSize;   // BlockSize of that block (placement)
  u8 Reserved;
  u8 HasFfsHeader;         // the area starts with a 24-byte FFS header never rewritten
  u8 HasSectionHeader;     // placement: one section fills the file; its 4-byte header stays too
  u8 CompareFirst;         // copy of the engine's compare-first setting
  u8 Changed;              // result of the compare-first pass
  u8 CheckPlacement;       // the placement rules apply to this area
  u8 StartsAtBlock;        // placement: the payload starts at BlockStart
  u8 SizeIsBlockMultiple;  // placement: the payload length is a multiple of BlockSize
  u8 OverBlankData;        // placement: the payload lies inside a block over erased bytes (all 0xFF)
};

inline constexpr u32 kFfsFileHeaderSize = 24;
inline constexpr u32 kFfsSectionHeaderSize = 4;

using FlashPatchList = ItemList<FlashPatch*>;
// In the order the patches were added: the order of every walk.
extern FlashPatchList gFlashPatchList;

// The list takes the record; when it cannot (KIV_ERR_OUT_OF_MEMORY) the
// record is freed.
KivStatus AddFlashPatch(FlashPatch* patch);
// Patch i, or null past the end.
FlashPatch* GetFlashPatch(u32 index);
// Frees every record and empties the list.
void FreeFlashPatches();

// The payload [*offset, *offset + *length): the area after the headers that
// are never rewritten. False, and nothing to rewrite, when the payload is
// empty, the area is smaller than its headers or it leaves the ROM.
[[nodiscard]] bool GetFlashPatchPayload(const FlashPatch* patch, u32* offset, u32* length);

// With CheckPlacement: finds the block of the payload's first byte and sets
// the placement flags from the block table and the image's bytes.
void PlaceFlashPatch(const u8* image, FlashPatch* patch);
// Places every patch; 1 when each can be rewritten by range (block-aligned
// and a block multiple, or over blank data inside a block), else 0.
[[nodiscard]] int ValidateFlashPatches(const u8* image);
// The range total of the progress lines = the sum of the payload lengths.
void SumFlashPatchSizes();

// The walks, in list order, from a RangeDone of 0; the first failure is
// returned. A patch whose payload is refused is skipped.
KivStatus EraseFlashPatches();
KivStatus ProgramFlashPatches(const u8* image);
KivStatus VerifyFlashPatches(const u8* image);
KivStatus EraseFlashPatch(const FlashPatch* patch);
KivStatus ProgramFlashPatch(const u8* image, const FlashPatch* patch);
KivStatus VerifyFlashPatch(const u8* image, const FlashPatch* patch);
// The compare-first pass: nothing while the setting is off, and nothing
// turns it on.
void CompareFlashPatches(const u8* image);
