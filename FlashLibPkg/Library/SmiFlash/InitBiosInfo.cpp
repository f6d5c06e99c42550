// Firmware information item: reads the firmware's ROM information into the
// block table.
#include "InitBiosInfo.h"

#include <string.h>

#include "ByteReader.h"
#include "FlashIfc.h"
#include "ItemBehaviours.h"
#include "KivStatus.h"
#include "KivString.h"
#include "OsServices.h"
#include "SmiBuffer.h"

constinit BlockTable* gBlockTable = nullptr;
constinit u8 gBptCompareLength = kNoBptRecord;

namespace {

// Spare zero bytes behind the rows, as the table has always carried them.
constexpr u64 kPlainTableSlack = 9;
constexpr u64 kExtendedTableSlack = 19;
constexpr u32 kRowLimit = 0xFFFF;  // the head counts rows in 16 bits

constexpr u8 kBptSignature[] = {'$', 'B', 'P', 'T'};
constexpr u8 kFpsSignature[] = {'$', 'F', 'P', 'S'};

constinit u8 mFpsRecord[kFpsRecordSize] = {};
constinit bool mFpsFound = false;

// The item takes no words and prints no usage lines.
KivStatus InitBiosInfoParse(ArgList*, QueueItem*) { return KIV_SUCCESS; }
KivStatus InitBiosInfoExecute(QueueItemList*, u32) { return InitBiosInfo(); }

// The answer lies at the start of the SMI data buffer and may fill all of it.
ByteReader AnswerReader(const u8* answer) { return ByteReader(answer, SmiBufferSize); }

// Row index of the rows from rowsOffset on; false when it does not lie
// inside the answer.
bool ReadRow(const ByteReader& answer, u64 rowsOffset, u64 index, BlockInfo* row) {
  return answer.Read(rowsOffset + index * sizeof(BlockInfo), row);
}

// Whether the firmware's rows lie inside the answer and their blocks inside
// the 4 GiB a flash address can reach, with the sizes adding up to a ROM
// size that fits in 32 bits.
bool RowsAreSound(const ByteReader& answer, u64 rowsOffset, u64 count, u64 romLimit) {
  u64 total = 0;
  for (u64 i = 0; i < count; i++) {
    BlockInfo row;
    if (!ReadRow(answer, rowsOffset, i, &row) || static_cast<u64>(row.StAddr) + row.BlockSize > romLimit) {
      return false;
    }
    total += row.BlockSize;
  }
  return total <= 0xFFFFFFFFu;
}

// Zero-filled, so the spare bytes behind the rows are 0.
BlockTable* AllocateTable(u64 size) { return static_cast<BlockTable*>(MemAlloc(static_cast<u32>(size))); }

u8* TableRows(BlockTable* table) { return reinterpret_cast<u8*>(table) + sizeof(BlockTable); }

// The coarse version-14 rows cut into base blocks. They must tile exactly
// the rows the ROM size gives: a short expansion would leave zero rows that
// read as boot-block rows at address 0.
bool ExpandExtendedBlockInfo(const ByteReader& answer, u32 coarseRows, u32 base, BlockTable* table, u32 count) {
  u8* rows = TableRows(table);
  u64 produced = 0;
  for (u32 i = 0; i < coarseRows; i++) {
    BlockInfo coarse;
    if (!ReadRow(answer, sizeof(RomInfoEX), i, &coarse)) {
      return false;
    }
    for (u64 k = 0; k < coarse.BlockSize / base; k++) {
      if (produced == count) {
        return false;
      }
      const BlockInfo row = {static_cast<u32>(coarse.StAddr + k * base), base, coarse.Type};
      memcpy(rows + produced * sizeof(BlockInfo), &row, sizeof row);
      produced++;
    }
  }
  table->Head.TotalBlocks = static_cast<u16>(count);
  return produced == count;
}

void FreeBlockTable() { FreeAndForget(&gBlockTable); }

// Once its record is in the queue, the item takes the SMI data buffer the
// firmware information is read into.
KivStatus TakeSmiBufferAfterRegister(QueueItemList*, KivStatus registered) {
  if (registered != KIV_SUCCESS) {
    return registered;
  }
  SetExitHook(EXIT_SLOT_BIOS_INFO, FreeBiosInfo);
  if (GetSmiBuffer(kSmiBufferNominalSize, &SmiBufferPhysical, &gpIntrBuf) != KIV_SUCCESS) {
    return KIV_ERR_BIOS_BUFFER;
  }
  memset(gpIntrBuf, 0, kSmiBufferNominalSize);
  return KIV_SUCCESS;
}

}  // namespace

constinit const QueueItemBehaviour kInitBiosInfoItem = {
    .Parse = InitBiosInfoParse,
    .Execute = InitBiosInfoExecute,
    .AfterRegister = TakeSmiBufferAfterRegister,
};

KivStatus InitBiosInfo() {
  KivStatus status = EnableFlash();
  if (status != KIV_SUCCESS) {
    return status;
  }
  u8* answer = nullptr;
  status = GetRomInfo(&answer);
  if (status != KIV_SUCCESS) {
    return status;
  }
  // Byte 20 is the first row's size in the layouts with the 16-byte head;
  // with the 8-byte head of the early versions that size is at byte 12.
  const ByteReader reader = AnswerReader(answer);
  ROMInfo head;
  if (!reader.Read(0, &head)) {
    return KIV_ERR_FLASH_INFO;
  }
  const u32 unitOffset = head.Version <= kRomInfoLastLegacyVersion
                             ? kRomInfoLegacyRowsOffset + offsetof(BlockInfo, BlockSize)
                             : kRomInfoBlockUnitOffset;
  u32 unit = 0;
  // Every retry request carries one unit behind its head in the buffer.
  if (!reader.ReadU32(unitOffset, &unit) || unit == 0 || unit > SmiBufferSize - kFlashRequestDataOffset) {
    return KIV_ERR_BLOCK_SIZE;
  }
  gFlashBlockUnit = unit;
  gBptCompareLength = FindBptRecord(answer, SmiBufferSize);
  mFpsFound = FindFpsRecord(answer, SmiBufferSize, mFpsRecord);
  status = BuildBlockTable(answer);
  if (status != KIV_SUCCESS) {
    return status;
  }
  gRomSize = SumBlockSizes();
  return KIV_SUCCESS;
}

KivStatus BuildBlockTable(const u8* answer) {
  FreeBlockTable();
  const ByteReader reader = AnswerReader(answer);
  ROMInfo head;
  if (!reader.Read(0, &head)) {
    return KIV_ERR_FLASH_INFO;
  }
  const bool extended = IsRomInfoExtended() && head.Version == kRomInfoExtendedVersion;
  if (extended) {
    RomInfoEX form;
    if (!reader.Read(0, &form)) {
      return KIV_ERR_FLASH_INFO;
    }
    const u32 base = form.BaseBlockSize;
    if (base == 0 || form.BiosRomSize == 0 || form.BiosRomSize % base != 0 || form.BiosRomSize / base > kRowLimit ||
        !RowsAreSound(reader, sizeof(RomInfoEX), head.TotalBlocks, form.BiosRomSize)) {
      return KIV_ERR_FLASH_INFO;
    }
    const u32 count = form.BiosRomSize / base;
    BlockTable* table = AllocateTable(count * sizeof(BlockInfo) + sizeof(ROMInfo) + kExtendedTableSlack);
    if (table == nullptr) {
      return KIV_ERR_OUT_OF_MEMORY;
    }
    table->Head = head;
    if (!ExpandExtendedBlockInfo(reader, head.TotalBlocks, base, table, count)) {
      (void)MemFree(table);
      return KIV_ERR_FLASH_INFO;
    }
    gBlockTable = table;
    return KIV_SUCCESS;
  }

  const u64 count = head.TotalBlocks;
  const bool legacy = head.Version <= kRomInfoLastLegacyVersion;
  const u64 rowsOffset = legacy ? kRomInfoLegacyRowsOffset : kRomInfoRowsOffset;
  const u64 size = count * sizeof(BlockInfo) + sizeof(ROMInfo) + kPlainTableSlack;
  // The table is copied out of the answer with its spare bytes.
  if ((!legacy && !reader.Contains(0, size)) || !RowsAreSound(reader, rowsOffset, count, 0x100000000ull)) {
    return KIV_ERR_FLASH_INFO;
  }
  BlockTable* table = AllocateTable(size);
  if (table == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  // Length, Implemented, Version and TotalBlocks lead both layouts.
  const bool copied = legacy
                          ? reader.ReadBytes(0, table, kRomInfoLegacyRowsOffset) &&
                                reader.ReadBytes(kRomInfoLegacyRowsOffset, TableRows(table), count * sizeof(BlockInfo))
                          : reader.ReadBytes(0, table, size);
  if (!copied) {
    (void)MemFree(table);
    return KIV_ERR_FLASH_INFO;
  }
  gBlockTable = table;
  return KIV_SUCCESS;
}

u32 SumBlockSizes() {
  u32 sum = 0;
  const BlockInfo* rows = BlockTableRows();
  for (u32 i = 0; i < BlockTableRowCount(); i++) {
    sum += rows[i].BlockSize;
  }
  return sum;
}

// A signature that ends the buffer has no byte behind it and is not found.
u8 FindBptRecord(const u8* buffer, u32 length) {
  const u8* record = FindBytes(buffer, length, kBptSignature, sizeof kBptSignature);
  u8 compareLength = 0;
  if (record == nullptr ||
      !ByteReader(buffer, length).ReadU8(static_cast<u64>(record - buffer) + sizeof kBptSignature, &compareLength)) {
    return kNoBptRecord;
  }
  return compareLength;
}

bool FindFpsRecord(const u8* buffer, u32 length, u8* record) {
  const u8* signature = FindBytes(buffer, length, kFpsSignature, sizeof kFpsSignature);
  return signature != nullptr &&
         ByteReader(buffer, length)
             .ReadBytes(static_cast<u64>(signature - buffer) + kFpsRecordOffset, record, kFpsRecordSize);
}

const u8* GetFpsRecord() { return mFpsFound ? mFpsRecord : nullptr; }

void FreeBiosInfo() {
  FreeBlockTable();
  if (SmiBufferPhysical != 0) {
    (void)PutSmiBuffer(SmiBufferPhysical);
  }
  SmiBufferPhysical = 0;
  gpIntrBuf = nullptr;
}

const BlockInfo* BlockTableRows() {
  return gBlockTable == nullptr ? nullptr : reinterpret_cast<const BlockInfo*>(TableRows(gBlockTable));
}

u32 BlockTableRowCount() { return gBlockTable == nullptr ? 0 : gBlockTable->Head.TotalBlocks; }

void ResetBiosInfoState() {
  FreeBlockTable();
  gBptCompareLength = kNoBptRecord;
  mFpsFound = false;
}
