// The firmware information item: the firmware's ROM information turned into
// the block table every comparison and flash step works from.
#pragma once

#include "FlashRecords.h"
#include "KivBase.h"
#include "KivStatus.h"

// The block table: the head of the ROM information (TotalBlocks is the row
// count), one row per block, then spare zero bytes. Built once per run.
struct __attribute__((packed)) BlockTable {
  ROMInfo Head;
  // BlockInfo rows follow.
};
static_assert(sizeof(BlockTable) == 16);

extern BlockTable* gBlockTable;

// The firmware-id compare length from the "$BPT" record of the answer;
// kNoBptRecord when the answer has none.
inline constexpr u8 kNoBptRecord = 0xFF;
extern u8 gBptCompareLength;

// The firmware's "$FPS" record of the answer: the 48 bytes that begin 8
// bytes after its signature. Kept for the run; no step reads them.
inline constexpr u32 kFpsRecordOffset = 8;
inline constexpr u32 kFpsRecordSize = 48;
// The kept bytes; null when the answer had no whole record.
const u8* GetFpsRecord();

// Execute step of the item: enable flash, read the ROM information, build
// the table, set gFlashBlockUnit and gRomSize. KIV_SUCCESS, the refusal of
// EnableFlash, the status of GetRomInfo or BuildBlockTable, or
// KIV_ERR_BLOCK_SIZE for a block unit the buffer cannot carry.
KivStatus InitBiosInfo();
// The table from an answer in the SMI data buffer. KIV_SUCCESS, or
// KIV_ERR_FLASH_INFO for rows that do not fit, KIV_ERR_OUT_OF_MEMORY.
KivStatus BuildBlockTable(const u8* answer);
// Sum of the rows' sizes.
u32 SumBlockSizes();
// The byte after the first "$BPT" in the buffer, or kNoBptRecord.
u8 FindBptRecord(const u8* buffer, u32 length);
// Copies the kFpsRecordSize bytes behind the first "$FPS" of the buffer
// (from kFpsRecordOffset on) into record. False, record untouched, when
// there is no "$FPS" or its bytes run past the buffer.
[[nodiscard]] bool FindFpsRecord(const u8* buffer, u32 length, u8* record);
// Exit hook: frees the table and gives the SMI data buffer back.
void FreeBiosInfo();

// The table's rows and their count; null and 0 without a table.
const BlockInfo* BlockTableRows();
u32 BlockTableRowCount();

// Forgets the table: tests only.
void ResetBiosInfoState();
