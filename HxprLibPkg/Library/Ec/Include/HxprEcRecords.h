// The records of the EC requests (HXPR types 0x54 and 0x5B), as they follow
// the record header at byte 22. The firmware simulator and the tests lay out
// the same bytes, so this header stays free of the client's state.
#pragma once

#include <stddef.h>

#include "HxprRecords.h"
#include "KivBase.h"

// Type 0x54: one step of the EC programming sequence.
struct __attribute__((packed)) HxprEcRecord {
  u8 SubFunction;  // 0: EC_SUB_*
  u16 Status;      // 1: 0 in; EC_STATUS_DONE or one error bit out
  u32 Checksum;    // 3: ~(sum of the data's u32 words) in; size query: the erase unit out
  u32 Length;      // 7: of the data or the erase; size query: the EC flash size in KB out
};
static_assert(sizeof(HxprEcRecord) == 11);
static_assert(offsetof(HxprEcRecord, Status) == 1);
static_assert(offsetof(HxprEcRecord, Checksum) == 3);
static_assert(offsetof(HxprEcRecord, Length) == 7);
static_assert(HxprUnitSize(HXPR_TYPE_EC_UPDATE, 0) == sizeof(HxprEcRecord));

enum : u8 {
  EC_SUB_BEGIN = 1,
  EC_SUB_WRITE = 2,
  EC_SUB_END = 4,
  EC_SUB_QUERY_SIZE = 8,
  EC_SUB_ERASE = 16,
  EC_SUB_VERIFY = 32,
};

enum : u16 {
  EC_STATUS_DONE = 0x0001,
  EC_STATUS_CHECKSUM = 0x0002,
  EC_STATUS_FLASH_MODE = 0x0004,
  EC_STATUS_ERASE = 0x0008,
  EC_STATUS_INIT_PROGRAM = 0x0010,
  EC_STATUS_TRANSMIT = 0x0020,
  EC_STATUS_WRITE = 0x0040,
  EC_STATUS_EXIT_PROGRAM = 0x0080,
  EC_STATUS_CHIP_ID = 0x0100,
};

// A request with data carries their physical address (SmiBufferPhysical +
// 1024) where the end mark would stand; the begin carries its u32 argument
// behind the end mark.
inline constexpr u32 kEcRecordEnd = kHxprRecordDataOffset + sizeof(HxprEcRecord);
static_assert(kEcRecordEnd == 33);
inline constexpr u32 kEcDataAddressOffset = kEcRecordEnd;
inline constexpr u32 kEcBeginArgumentOffset = kEcRecordEnd + 4;
// The chunk of a write or verify; the erase goes by the firmware's unit.
inline constexpr u32 kEcChunkSize = 4096;
inline constexpr u32 kEcDefaultEraseUnit = 0x10000;

// Type 0x5B: may the EC be updated now (battery and power).
struct __attribute__((packed)) HxprEcBatteryRecord {
  u8 One;     // 0: 1
  u8 Answer;  // 1: 0 in; EC_BATTERY_REFUSED when the battery or power forbid it
};
static_assert(sizeof(HxprEcBatteryRecord) == 2);
static_assert(HxprUnitSize(HXPR_TYPE_EC_BATTERY, 0) == sizeof(HxprEcBatteryRecord));

inline constexpr u8 EC_BATTERY_REFUSED = 2;
