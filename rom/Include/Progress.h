// Progress output of the flash engine: one console line per operation,
// rewritten in place ("label 0x00120000 (37%) \r") until the operation ends
// with "Done". Everything goes through gPrint, so a quiet run shows nothing.
#pragma once

#include "FlashIfc.h"
#include "KivBase.h"

// Rows of the label table.
enum ProgressCategory : u8 {
  PROGRESS_BOOT_BLOCK = 0,
  PROGRESS_MAIN_BLOCK = 1,
  PROGRESS_NVRAM_BLOCK = 2,
  PROGRESS_EC_BLOCK = 3,
  PROGRESS_NCB_BLOCK = 4,
  PROGRESS_ROM_HOLE_BLOCK = 5,
  PROGRESS_QZ_BLOCK = 6,
  PROGRESS_ECX_BLOCK = 7,
  PROGRESS_OA_BLOCK = 8,
  PROGRESS_ALL_BLOCK = 9,
  PROGRESS_OVT_FT_BLOCK = 10,
  PROGRESS_BACKUP_BOOT_BLOCK = 11,
  PROGRESS_BACKUP_MAIN_BLOCK = 12,
  PROGRESS_BACKUP_NVRAM_BLOCK = 13,
  PROGRESS_CATEGORIES = 14,
  PROGRESS_NONE = 255,  // the whole-ROM read
};

inline constexpr u32 kProgressEnd = 0xFFFFFFFFu;  // the address of an end call
inline constexpr u32 kProgressLineSize = 256;

struct ProgressState {
  u8 Category;     // ProgressCategory
  u32 BlockTotal;  // bytes of the blocks the current block steps handle
  u32 RangeTotal;  // bytes of the current range work
  u32 RangeDone;   // bytes of range work done so far (kept by the engine)
  u32 BlockDone;   // scaled bytes done in the current block step
  char Line[kProgressLineSize];
};

extern ProgressState gProgressState;

void SetProgressContext(u8 category, u32 total);
// Category none, totals and counters 0.
void ResetProgressState();
// v below 4096 as it is, else in units of 4 KB.
u32 ScaleProgressValue(u32 value);

// Appends the block-mode tail for a request (address, ROM size, length) to the
// line; address kProgressEnd with (0, kProgressEnd) starts a new line, with
// (kProgressEnd, kProgressEnd) ends it with a newline, otherwise ends the
// step with "Done".
void FormatProgressLine(u32 address, u32 b, u32 length);
// Block mode: (address, ROM size, length) of each request, (kProgressEnd, 0,
// 0) at the end of a step.
void EraseBlockProgress(u32 address, u32 romSize, u32 length);
void ProgramBlockProgress(u32 address, u32 romSize, u32 length);
void VerifyBlockProgress(u32 address, u32 romSize, u32 length);

// Range mode: (bytes done before the chunk, chunk address, status) before
// each chunk and once at the end.
void ReadRangeProgress(u32 done, u32 address, u32 status);
void EraseRangeProgress(u32 done, u32 address, u32 status);
void ProgramRangeProgress(u32 done, u32 address, u32 status);
void VerifyRangeProgress(u32 done, u32 address, u32 status);
// Appends the range-mode tail and prints the line.
void AppendRangeProgress(u32 done, u32 address);

// Step mode, for uploads to the firmware: text is a 38-character label of
// the same form; address kProgressEnd ends the line with "Done".
void PrintStepProgress(const char* text, u32 address, u32 total, u32 step);
