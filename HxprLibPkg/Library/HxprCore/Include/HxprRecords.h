// The records of the HXPR request (SMI 0x26): the common header, the record
// framing and the typed records of the small clients. The firmware simulator
// and the tests lay out the same bytes, so this header stays free of the
// utility's state.
//
// A request is the 18-byte header, one record {type, count, unit size}
// followed by count x unit size data bytes, and the end mark. The firmware
// answers in place: in the header's status word (and its message, at the
// offset Size then holds) and in the record's own fields.
#pragma once

#include <stddef.h>

#include "FramedRecords.h"
#include "KivBase.h"

inline constexpr u32 HXPR_SIGNATURE = 0x52505848;  // "HXPR" read as u32
inline constexpr u32 HXPR_END_MARK = 0xFFFF55AA;   // bytes AA 55 FF FF
inline constexpr u16 kHxprHeaderSize = kFramedHeaderSize;
inline constexpr u16 kHxprHeaderFixed = kFramedHeaderFixed;

// The header (FramedRecords.h): Signature HXPR_SIGNATURE, Version, Size,
// HxprRequestKind, dwRetuenStatus, HeaderSize, Fixed.
using HXPR_STRUCT_V2 = FramedHeader;
// {TypeCode, Count, UnitSize}.
using HxprTypeRecord = FramedEntry;

inline constexpr u32 kHxprRecordOffset = kFramedEntryOffset;
inline constexpr u32 kHxprRecordDataOffset = kFramedEntryDataOffset;
static_assert(kHxprRecordDataOffset == 22);
// Bulk data (texts, image slices, key data) lie here in the SMI data buffer,
// their physical address (SmiBufferPhysical + 1024) in the record.
inline constexpr u32 kHxprBulkDataOffset = 1024;

// dwRetuenStatus bits.
inline constexpr u16 HXPR_RS_SUPPORT = FRAMED_RS_SUPPORT;
inline constexpr u16 HXPR_RS_ERROR = FRAMED_RS_ERROR;
inline constexpr u16 HXPR_RS_MESSAGE = FRAMED_RS_MESSAGE;

inline constexpr u32 kHxprMessageMaxLength = kFramedMessageMaxLength;

enum : u8 {
  HXPR_TYPE_VERSION = 0x00,
  HXPR_TYPE_OPTION_CONTROL = 0x51,
  HXPR_TYPE_PASSWORD = 0x52,
  HXPR_TYPE_ROMID_POLICY = 0x53,
  HXPR_TYPE_EC_UPDATE = 0x54,
  HXPR_TYPE_QZ_REGION = 0x55,
  HXPR_TYPE_OEM_CMD = 0x57,
  HXPR_TYPE_OA_KEY = 0x5A,
  HXPR_TYPE_EC_BATTERY = 0x5B,
  HXPR_TYPE_ROM_IDENTITY = 0x5C,
  HXPR_TYPE_JEPT = 0x5D,
  HXPR_TYPE_SECURE_FLASH = 0x70,
  HXPR_TYPE_KEYED_STRINGS = 0x71,
  HXPR_TYPE_TALLOW = 0x72,
  HXPR_TYPE_FLASH_LOG = 0x73,
};

// The firmware changed the QZ record at this version.
inline constexpr u16 kHxprQzLongRecordVersion = 0x210;

struct HxprTypeInfo {
  u8 TypeCode;
  u16 UnitSize;  // the QZ record's below kHxprQzLongRecordVersion: see HxprUnitSize
  u32 RequestKind;
};

// Every type the firmware knows. 0x50, 0x56 and 0x58 have a unit size but no
// client, so no request kind either.
inline constexpr HxprTypeInfo kHxprTypes[] = {
    {HXPR_TYPE_VERSION, 0, 0},
    {0x50, 20, 0},
    {HXPR_TYPE_OPTION_CONTROL, 8, 0x40000000},
    {HXPR_TYPE_PASSWORD, 4, 0x20000000},
    {HXPR_TYPE_ROMID_POLICY, 14, 0x10000000},
    {HXPR_TYPE_EC_UPDATE, 11, 0x08000000},
    {HXPR_TYPE_QZ_REGION, 30, 0x04000000},
    {0x56, 2, 0},
    {HXPR_TYPE_OEM_CMD, 12, 0x01000000},
    {0x58, 4, 0},
    {HXPR_TYPE_OA_KEY, 20, 0x00000080},
    {HXPR_TYPE_EC_BATTERY, 2, 0x00010000},
    {HXPR_TYPE_ROM_IDENTITY, 68, 0x00020000},
    {HXPR_TYPE_JEPT, 16, 0x00040000},
    {HXPR_TYPE_SECURE_FLASH, 2, 0x00000040},
    {HXPR_TYPE_KEYED_STRINGS, 13, 0x00000100},
    {HXPR_TYPE_TALLOW, 2, 0x00400000},
    {HXPR_TYPE_FLASH_LOG, 283, 0x00080000},
};

inline constexpr u32 kHxprTypeCount = sizeof(kHxprTypes) / sizeof(kHxprTypes[0]);

// The type's row number; kHxprTypeCount for a type the firmware does not
// know. Rows are found by number, not by pointer, so that the checks below
// stay constant expressions in builds that instrument pointer use.
constexpr u32 HxprTypeIndex(u8 typeCode) {
  u32 index = 0;
  while (index < kHxprTypeCount && kHxprTypes[index].TypeCode != typeCode) {
    index++;
  }
  return index;
}

// The type's row; null for a type the firmware does not know.
constexpr const HxprTypeInfo* FindHxprType(u8 typeCode) {
  const u32 index = HxprTypeIndex(typeCode);
  return index < kHxprTypeCount ? &kHxprTypes[index] : nullptr;
}

// The unit size the firmware of that HXPR version expects; 0 for an unknown
// type (and for the version query, which carries no data).
constexpr u16 HxprUnitSize(u8 typeCode, u16 version) {
  if (typeCode == HXPR_TYPE_QZ_REGION && version < kHxprQzLongRecordVersion) {
    return 18;
  }
  const u32 index = HxprTypeIndex(typeCode);
  return index < kHxprTypeCount ? kHxprTypes[index].UnitSize : 0;
}

constexpr u32 HxprRequestKindOf(u8 typeCode) {
  const u32 index = HxprTypeIndex(typeCode);
  return index < kHxprTypeCount ? kHxprTypes[index].RequestKind : 0;
}

// ---------------------------------------------------------------------------
// The small clients' records, as they follow the record header at byte 22.

// Type 0x73: one line of the firmware's flash log.
struct __attribute__((packed)) HxprFlashLogRecord {
  u8 Status;              // 0: 0 in; 1 logged, 2 refused
  u8 One;                 // 1: 1
  u8 ResultCode;          // 2: the run's status, 0xFF for any beyond a byte
  u8 ResultTextLength;    // 3
  char ResultText[128];   // 4: the status's text
  char TimeStamp[16];     // 132: "YYYYMMDDhhmmss", local time
  u8 CommandTextLength;   // 148
  char CommandText[128];  // 149: the joined command line
  u32 Flags;              // 277: 0
  u8 Reserved;            // 281: 0
  u8 Four;                // 282: 4
};
static_assert(sizeof(HxprFlashLogRecord) == 283);
static_assert(offsetof(HxprFlashLogRecord, TimeStamp) == 132);
static_assert(offsetof(HxprFlashLogRecord, CommandTextLength) == 148);
static_assert(offsetof(HxprFlashLogRecord, Flags) == 277);
static_assert(offsetof(HxprFlashLogRecord, Four) == 282);

inline constexpr u8 kFlashLogLogged = 1;
inline constexpr u8 kFlashLogRefused = 2;
inline constexpr u8 kFlashLogResultSaturated = 0xFF;

// Type 0x5C: the ROM identity marker and the image slice found at it.
struct __attribute__((packed)) HxprRomIdentityRecord {
  u8 SubFunction;   // 0: 1 ask, 2 send the slice, 4 not found; answer: bit 7 = bits 0-6 give the marker's length
  u8 Result;        // 1: 1 the marker is valid; slice answer: bit 1 = error
  u16 SliceLength;  // 2
  char Marker[64];  // 4
};
static_assert(sizeof(HxprRomIdentityRecord) == 68);
static_assert(offsetof(HxprRomIdentityRecord, Marker) == 4);

enum : u8 {
  ROM_IDENTITY_ASK = 1,
  ROM_IDENTITY_SLICE = 2,
  ROM_IDENTITY_NOT_FOUND = 4,
};
inline constexpr u8 kRomIdentityLengthGiven = 0x80;
inline constexpr u8 kRomIdentityLengthMask = 0x7F;
inline constexpr u8 kRomIdentityValid = 1;
inline constexpr u8 kRomIdentitySliceError = 0x02;
inline constexpr u16 kRomIdentityDefaultSlice = 1024;
// The slice request carries the slice's physical address where the end mark
// would stand.
inline constexpr u32 kRomIdentityDataAddressOffset = kHxprRecordDataOffset + sizeof(HxprRomIdentityRecord);
static_assert(kRomIdentityDataAddressOffset == 90);

// Type 0x5A: the OEM activation data.
struct __attribute__((packed)) HxprOaKeyRecord {
  u8 Op;            // 0: 1 write, 2 delete
  u8 Code;          // 1: answer: the return code (Result bit 0x8000)
  u16 Result;       // 2: answer bits OA_RESULT_*; 0: not supported
  u32 Offset;       // 4
  u64 DataAddress;  // 8: SmiBufferPhysical + 1024
  u32 Length;       // 16
};
static_assert(sizeof(HxprOaKeyRecord) == 20);
static_assert(offsetof(HxprOaKeyRecord, Result) == 2);
static_assert(offsetof(HxprOaKeyRecord, DataAddress) == 8);
static_assert(offsetof(HxprOaKeyRecord, Length) == 16);

enum : u8 { OA_KEY_WRITE = 1, OA_KEY_DELETE = 2 };
enum : u16 {
  OA_RESULT_INVALID = 0x0001,
  OA_RESULT_DATA_RETURNED = 0x0002,
  OA_RESULT_ALREADY_UPDATED = 0x0004,
  OA_RESULT_NOT_ALLOWED = 0x0008,
  OA_RESULT_NOT_TAKEN = 0x0010,
  OA_RESULT_DONE = 0x0020,
  OA_RESULT_CODE_PRESENT = 0x8000,
};
// The data must fit behind offset 1024 of the 0x11000-byte buffer.
inline constexpr u32 kOaKeyMaxLength = 0x11000 - kHxprBulkDataOffset;

// Type 0x57: an OEM command at a phase of the update.
struct __attribute__((packed)) HXPR_OEM_CMD {
  u16 dwFlashStatus;  // 0: the phase
  u16 dwRetSts;       // 2: kOemCmdUntouched in; 1 done
  u32 TextOffset;     // 4: 1024
  u32 TextLength;     // 8
};
static_assert(sizeof(HXPR_OEM_CMD) == 12);
static_assert(offsetof(HXPR_OEM_CMD, TextOffset) == 4);

enum : u16 {
  OEM_PHASE_TEXT = 5,
  OEM_PHASE_START_FLASH = 6,
  OEM_PHASE_AFTER_FLASH = 7,
  OEM_PHASE_BEFORE_END = 8,
};
inline constexpr u16 kOemCmdUntouched = 15;
inline constexpr u16 kOemCmdDone = 1;

// Type 0x52: the firmware password.
struct __attribute__((packed)) HxprPasswordRecord {
  u16 Length;      // 0: the password length the firmware takes
  u8 SubFunction;  // 2: 1 query, 2 send
  u8 Status;       // 3: query: bit 0 set, bit 2 locked; send: 2 accepted
};
static_assert(sizeof(HxprPasswordRecord) == 4);

enum : u8 { PASSWORD_QUERY = 1, PASSWORD_SEND = 2 };
inline constexpr u8 kPasswordIsSet = 0x01;
inline constexpr u8 kPasswordAccepted = 2;
inline constexpr u8 kPasswordLockedOut = 0x04;
// The text replaces the end mark, and Size ends at the record.
inline constexpr u32 kPasswordTextOffset = kHxprRecordDataOffset + sizeof(HxprPasswordRecord);
static_assert(kPasswordTextOffset == 26);

// Type 0x53: the ROM-ID policy slice.
struct __attribute__((packed)) HxprRomIdPolicyRecord {
  u8 SubFunction;  // 0: 1 ask, 2 send the slice
  u8 Answer;       // 1: bit 0 the firmware wants a slice; 3 send it
  u32 Offset;      // 2: of the slice in the image
  u8 Reserved[4];  // 6
  u32 Length;      // 10
};
static_assert(sizeof(HxprRomIdPolicyRecord) == 14);
static_assert(offsetof(HxprRomIdPolicyRecord, Offset) == 2);
static_assert(offsetof(HxprRomIdPolicyRecord, Length) == 10);

enum : u8 { ROMID_POLICY_ASK = 1, ROMID_POLICY_SLICE = 2 };
inline constexpr u8 kRomIdPolicyWantsSlice = 0x01;
inline constexpr u32 kRomIdPolicyRequestSize = 2048;
inline constexpr u32 kRomIdPolicySliceOffset = kHxprRecordDataOffset + sizeof(HxprRomIdPolicyRecord) + 4;
static_assert(kRomIdPolicySliceOffset == 40);
inline constexpr u32 kRomIdPolicyMaxSlice = kRomIdPolicyRequestSize - kRomIdPolicySliceOffset;

// Each record is as long as its type's unit.
static_assert(HxprUnitSize(HXPR_TYPE_FLASH_LOG, 0) == sizeof(HxprFlashLogRecord));
static_assert(HxprUnitSize(HXPR_TYPE_ROM_IDENTITY, 0) == sizeof(HxprRomIdentityRecord));
static_assert(HxprUnitSize(HXPR_TYPE_OA_KEY, 0) == sizeof(HxprOaKeyRecord));
static_assert(HxprUnitSize(HXPR_TYPE_OEM_CMD, 0) == sizeof(HXPR_OEM_CMD));
static_assert(HxprUnitSize(HXPR_TYPE_PASSWORD, 0) == sizeof(HxprPasswordRecord));
static_assert(HxprUnitSize(HXPR_TYPE_ROMID_POLICY, 0) == sizeof(HxprRomIdPolicyRecord));
