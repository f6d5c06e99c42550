// What the QZ requests and the image checks share inside the QZ library:
// the kept firmware answers, the block tables and the request sender.
#pragma once

#include "ByteReader.h"
#include "KivBase.h"
#include "KivStatus.h"
#include "QzRecords.h"

// A row as the library keeps it: the texts terminated.
struct QzBlockRow {
  char Cmd[sizeof(QzBlockEntry::Cmd) + 1];
  char Description[sizeof(QzBlockEntry::Description) + 1];
  u32 Addr;
  u32 Size;
  u8 Type;
  u8 Lock;
};

struct QzBlockTable {
  bool Loaded;
  u32 Total;  // sum of Size over the rows whose Type is not 5
  u16 Count;
  QzBlockRow Rows[kQzMaxBlockRows];
};

// Builds a type 0x55 request of one record (unit bytes, the first length of
// them from data) in the work copy, clears the first 0x5000 bytes of the SMI
// data buffer, places the whole built request there (at least 1024 bytes),
// then bulkLength bytes of bulk at offset 1024, and sends it.
// KIV_ERR_OUT_OF_MEMORY when the buffer cannot hold them.
KivStatus SendQzRecord(u16 unit, const void* data, u32 length, const u8* bulk, u32 bulkLength);

// Reads count rows from offset of the answer into table: false, and the
// table left empty, when they are more than the record holds or do not lie
// inside the answer.
bool ReadQzRows(const ByteReader& answer, u32 offset, u32 count, QzBlockTable* table);
// Row lookups that are null or 0 without a table or past its rows.
const QzBlockRow* QzRowAt(const QzBlockTable& table, u32 row);
const char* QzRowCommand(const QzBlockTable& table, u32 row);
const char* QzRowDescription(const QzBlockTable& table, u32 row);
u8 QzRowType(const QzBlockTable& table, u32 row);

// The kept HXPR_QZ_INFO: null when none. The data-size check moves its
// BiosRegionBase to the BIOS row's address.
HXPR_QZ_INFO* QzMutableInfo();
const QzBlockTable& QzFirstTable();
// Drops the kept HXPR_QZ_INFO and the entire-initialisation flag.
void ForgetQzEntireInit();
// The bytes of the image in front of the BIOS region, left by the check.
void SetQzDataSizeKept(u32 size);
u32 QzDataSizeKept();
