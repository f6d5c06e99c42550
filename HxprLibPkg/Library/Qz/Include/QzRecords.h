// The records of the QZ region requests (HXPR type 0x55) and of the RXN
// recovery table, as they follow the record header at byte 22. The firmware
// simulator and the tests lay out the same bytes, so this header stays free
// of the client's state.
#pragma once

#include <stddef.h>

#include "HxprRecords.h"
#include "KivBase.h"

inline constexpr u32 kQzRequestKind = 0x04000000;
static_assert(HxprRequestKindOf(HXPR_TYPE_QZ_REGION) == kQzRequestKind);

// Sub-functions (the second data byte of every form).
enum : u8 {
  QZ_SUB_SORREL_INIT = 0,    // basic: the Sorrel capability, answers HXPR_QZ_INFO
  QZ_SUB_OPEN_VARIANT = 1,   // basic: the other form of the open
  QZ_SUB_CLOSE_VARIANT = 2,  // basic: the other form of the close
  QZ_SUB_ENTIRE_INIT = 3,    // basic: the entire capability, answers HXPR_QZ_INFO
  QZ_SUB_OPEN = 4,           // basic: before an update
  QZ_SUB_CLOSE = 5,          // basic: after an update
  QZ_SUB_ERASE = 6,          // basic, QzFlashAccess: erase a range of the SPI flash
  QZ_SUB_WRITE_BLOCK = 7,    // basic, QzFlashAccess: write one 4 KiB block from 1024
  QZ_SUB_READ_BLOCK = 8,     // basic, QzFlashAccess: read one 4 KiB block to 1024
  QZ_SUB_BLOCK_TABLE = 9,    // block table
  QZ_SUB_EXTENDED = 10,      // extended
  QZ_SUB_REGION_INFO = 11,   // region information
  QZ_SUB_SIGNED = 12,        // extended, the signed upload
  QZ_SUB_RXN = 13,           // RXN recovery table and mask
  QZ_SUB_SECOND_TABLE = 14,  // block table, the second one
};

// The basic form's answer to sub-functions 0 and 3 (the record is 18 or 30
// bytes by the HXPR version; these are its first 18).
struct __attribute__((packed)) HXPR_QZ_INFO {
  u8 bReturnStatus;      // 0: 1 done
  u8 SubFunction;        // 1
  u32 QZRuntimeBase;     // 2
  u32 QZRuntimeLength;   // 6
  u32 BiosRegionBase;    // 10
  u32 BiosRegionLength;  // 14
};
static_assert(sizeof(HXPR_QZ_INFO) == 18);
static_assert(offsetof(HXPR_QZ_INFO, QZRuntimeLength) == 6);
static_assert(offsetof(HXPR_QZ_INFO, BiosRegionLength) == 14);
static_assert(HxprUnitSize(HXPR_TYPE_QZ_REGION, 0x20F) == sizeof(HXPR_QZ_INFO));

inline constexpr u8 kQzDone = 1;

// Sub-functions 6, 7 and 8: the firmware's own access to the SPI flash, at
// addresses of the whole SPI image. Only the long basic record (HXPR
// version 0x210 on) has room for their fields.
struct __attribute__((packed)) QzFlashAccess {
  u8 ReturnStatus;  // 0: 1 done
  u8 SubFunction;   // 1
  u8 Unused[16];    // 2: where HXPR_QZ_INFO has its fields
  u32 DataOffset;   // 18: write and read: the data's buffer offset, 1024; erase: 0
  u32 Address;      // 22
  u32 Length;       // 26: write and read: 4096
};
static_assert(sizeof(QzFlashAccess) == 30);
static_assert(offsetof(QzFlashAccess, DataOffset) == 18);
static_assert(offsetof(QzFlashAccess, Address) == 22);
static_assert(offsetof(QzFlashAccess, Length) == 26);

// Sub-function 11: request {0xFF, 11, 0, 0, 0, 5, 13}, the rest 0.
inline constexpr u16 kQzRegionInfoUnitSize = 24;
inline constexpr u8 kQzRegionInfoRequest[] = {0xFF, QZ_SUB_REGION_INFO, 0, 0, 0, 5, 13};

struct __attribute__((packed)) QzRegionInfo {
  u8 ReturnStatus;  // 0: 1 valid
  u8 SubFunction;   // 1
  u8 Mode;          // 2: QZ_MODE_*
  u8 Version;       // 3
};
static_assert(sizeof(QzRegionInfo) == 4);

enum : u8 {
  QZ_MODE_RXN = 1,
  QZ_MODE_NORMAL = 2,
  QZ_MODE_WHOLE_FILE = 3,
  QZ_MODE_WRM = 4,
};
// WRM needs Mode 4 and a version above this one.
inline constexpr u8 kQzWrmMinVersion = 44;

// One row of a block table (and of the RXN recovery table).
struct __attribute__((packed)) QzBlockEntry {
  char Cmd[4];           // 0: the block's option word, not terminated
  char Description[64];  // 4: terminated within the field or not at all
  u32 Addr;              // 68: offset in a whole-flash image
  u32 Size;              // 72
  u8 Type;               // 76: the region type, also the commit's region
  u8 Lock;               // 77
};
static_assert(sizeof(QzBlockEntry) == 78);
static_assert(offsetof(QzBlockEntry, Addr) == 68);
static_assert(offsetof(QzBlockEntry, Type) == 76);

// Region types of the rows.
enum : u8 {
  QZ_REGION_DESCRIPTOR = 0,
  QZ_REGION_QZR = 3,
  QZ_REGION_OPR = 4,
  QZ_REGION_BIOS = 5,
  QZ_REGION_WRM = 14,
  QZ_REGION_ALL = 255,
};

// Sub-functions 9 and 14: request {0, SubFunction, 0, 0}; answer this head
// and Count rows behind it. The record holds kQzMaxBlockRows rows.
struct __attribute__((packed)) QzBlockTableHead {
  u8 ReturnStatus;  // 0: non-zero, a table is present
  u8 SubFunction;   // 1
  u16 Count;        // 2
};
static_assert(sizeof(QzBlockTableHead) == 4);

inline constexpr u32 kQzMaxBlockRows = 17;
inline constexpr u16 kQzBlockTableUnitSize = 1330;
static_assert(sizeof(QzBlockTableHead) + kQzMaxBlockRows * sizeof(QzBlockEntry) == kQzBlockTableUnitSize);
// The whole table request: header, record head, the record, the end mark.
inline constexpr u32 kQzBlockTableRequestSize = kHxprRecordDataOffset + kQzBlockTableUnitSize + 4;
static_assert(kQzBlockTableRequestSize == 1356);
inline constexpr u32 kQzBlockRowsOffset = kHxprRecordDataOffset + sizeof(QzBlockTableHead);

// Sub-functions 10 and 12: one command of an update.
struct __attribute__((packed)) QzExtRequest {
  u8 Status;        // 0: 0xFF in; answer QZ_EXT_*
  u8 SubFunction;   // 1: 10, or 12 for the signed upload
  u32 Blocks;       // 2: 4 KiB blocks (begin, capsule); 4096 in data chunks
  u32 Index;        // 6: chunk index of the signed upload, else 0
  u8 Command;       // 10: QZ_CMD_*
  u8 Region;        // 11: region type, 255 all, 0 for data chunks
  u16 ResultFlags;  // 12: 0 in; answer QZ_RESULT_*
  u32 DataAddress;  // 14: SmiBufferPhysical + 1024 (command 24: the mask)
  u32 Length;       // 18: of the data at 1024
  u32 Checksum;     // 22: command 2: QzWordChecksum of the chunk
  u32 EndAddress;   // 26: SmiBufferPhysical + 1024 + Length
};
static_assert(sizeof(QzExtRequest) == 30);
static_assert(offsetof(QzExtRequest, Command) == 10);
static_assert(offsetof(QzExtRequest, ResultFlags) == 12);
static_assert(offsetof(QzExtRequest, Checksum) == 22);
static_assert(offsetof(QzExtRequest, EndAddress) == 26);
static_assert(HxprUnitSize(HXPR_TYPE_QZ_REGION, kHxprQzLongRecordVersion) == sizeof(QzExtRequest));

enum : u8 {
  QZ_EXT_UNTOUCHED = 0xFF,
  QZ_EXT_PROCESSED = 1,
  QZ_EXT_FAILED = 2,
};
enum : u16 {
  QZ_RESULT_FAILED = 0x0001,
  QZ_RESULT_BUSY = 0x0002,
  QZ_RESULT_MESSAGE = 0x0004,  // a text at buffer offset 1024 + Length
};

// QzCommand values.
enum : u8 {
  QZ_CMD_BEGIN = 1,
  QZ_CMD_CHUNK = 2,
  QZ_CMD_FILE_CAPSULE = 3,
  QZ_CMD_COMMIT = 4,
  QZ_CMD_DATA_CAPSULE = 5,
  QZ_CMD_POLL = 8,
  QZ_CMD_FINISH = 16,
  QZ_CMD_WRM_BEGIN = 17,
  QZ_CMD_18 = 18,  // defined by the firmware interface; no update sends it
  QZ_CMD_WRM_MASK = 24,
  QZ_CMD_LOCAL_UPDATE = 32,
  QZ_CMD_SIGNED_START = 128,
  QZ_CMD_SIGNED_CHUNK = 129,
  QZ_CMD_SIGNED_END = 130,
};
// Added to a commit or poll resent after a failure answer.
inline constexpr u8 kQzCommandAfterFailure = 0x40;

inline constexpr u32 kQzChunkSize = 4096;
// The first bytes of the SMI data buffer every QZ request clears.
inline constexpr u32 kQzClearedLength = 0x5000;

// Sub-function 13: the RXN recovery table (step 1) and the mask of regions
// to recover (step 2).
struct __attribute__((packed)) QzRxnRequest {
  u8 Status;       // 0: answer non-zero: answered, accepted
  u8 SubFunction;  // 1: 13
  u8 Zero;         // 2
  u8 Step;         // 3: QZ_RXN_*
  u32 Mask;        // 4: step 2
};
static_assert(sizeof(QzRxnRequest) == 8);
static_assert(offsetof(QzRxnRequest, Mask) == 4);

enum : u8 { QZ_RXN_TABLE = 1, QZ_RXN_MASK = 2 };
// The table answer lies behind the record and its end mark.
inline constexpr u32 kQzRxnCountOffset = kHxprRecordDataOffset + 24;
inline constexpr u32 kQzRxnRowsOffset = kHxprRecordDataOffset + 26;
static_assert(kQzRxnCountOffset == 46 && kQzRxnRowsOffset == 48);

// The flash descriptor's signature, looked for at the start of an image.
inline constexpr u8 kQzDescriptorSignature[] = {0x5A, 0xA5, 0xF0, 0x0F};
inline constexpr u32 kQzDescriptorSearchEnd = 28;  // offsets 0 to 27
