// The records of the secure-flash requests (HXPR type 0x70), the keyed
// string table (type 0x71) and the Tallow requests (type 0x72). The firmware
// simulator and the tests lay out the same bytes, so this header stays free
// of the library's state.
//
// The secure-flash and Tallow requests are the 18-byte header, the record
// {type, 1, 2} at 18, two data bytes at 22 {sub-function, answer}, the end
// mark at 24 (Size 28) and the sub-function's block at 28, right behind the
// end mark.
#pragma once

#include <stddef.h>

#include "HxprRecords.h"
#include "KivBase.h"

// The two data bytes of a type 0x70 or 0x72 record.
struct __attribute__((packed)) SecureFlashRecord {
  u8 SubFunction;  // 0: SECURE_FLASH_* or TALLOW_*
  u8 Answer;       // 1: 0 in; Tallow: 1 answered, 2 refused
};
static_assert(sizeof(SecureFlashRecord) == 2);
static_assert(HxprUnitSize(HXPR_TYPE_SECURE_FLASH, 0) == sizeof(SecureFlashRecord));
static_assert(HxprUnitSize(HXPR_TYPE_TALLOW, 0) == sizeof(SecureFlashRecord));

inline constexpr u32 kSecureAnswerOffset = kHxprRecordDataOffset + offsetof(SecureFlashRecord, Answer);
static_assert(kSecureAnswerOffset == 23);
inline constexpr u32 kSecureBlockOffset = kHxprRecordDataOffset + sizeof(SecureFlashRecord) + 4;
static_assert(kSecureBlockOffset == 28);

enum : u8 {
  SECURE_FLASH_IMAGE_PIECE = 2,
  SECURE_FLASH_POLICY = 4,
  SECURE_FLASH_SET_METHOD = 8,
};

enum : u8 {
  TALLOW_READ_INFO = 0x01,
  TALLOW_IMAGE_PIECE = 0x02,
  TALLOW_SET_METHOD = 0x08,
  TALLOW_EXCHANGE = 0x10,
  TALLOW_ACTIVE_QUERY = 0x80,
};
inline constexpr u8 kTallowAnswered = 1;
inline constexpr u8 kTallowRefused = 2;

// Sub-function 2 of both: one piece of the signed image, its bytes at
// kSecurePieceDataOffset of the SMI data buffer.
struct __attribute__((packed)) SecureImagePiece {
  u64 DataAddress;  // 0: SmiBufferPhysical + kSecurePieceDataOffset
  u32 Offset;       // 8: of the piece in the image
  u32 Length;       // 12
  u8 Busy;          // 16: 1 in; the firmware clears it when it took the piece
};
static_assert(sizeof(SecureImagePiece) == 17);
static_assert(offsetof(SecureImagePiece, Offset) == 8);
static_assert(offsetof(SecureImagePiece, Length) == 12);
static_assert(offsetof(SecureImagePiece, Busy) == 16);
inline constexpr u32 kSecurePieceBusyOffset = kSecureBlockOffset + offsetof(SecureImagePiece, Busy);
static_assert(kSecurePieceBusyOffset == 44);
inline constexpr u32 kSecurePieceDataOffset = kSecureBlockOffset + sizeof(SecureImagePiece);
static_assert(kSecurePieceDataOffset == 45);
// The image goes up in pieces of this size, the last one shorter.
inline constexpr u32 kSecurePieceSize = 0x8800;

// Method bits of the policy and FlashOpType values.
enum : u8 {
  SECURE_METHOD_RECOVERY = 0x01,
  SECURE_METHOD_CAPSULE = 0x02,
  SECURE_METHOD_RUNTIME = 0x04,
};
inline constexpr u8 kFlashOpTypeNone = 255;

// Sub-function 4: the methods the firmware allows and its key.
inline constexpr u32 kSecureFlashKeySize = 256;
struct __attribute__((packed)) SecureFlashPolicy {
  u8 OtherAreaMethods;          // 0: for every area but the boot block
  u8 BootBlockMethods;          // 1
  u8 Key[kSecureFlashKeySize];  // 2
  u8 Busy;                      // 258: 1 in; cleared by the firmware
};
static_assert(sizeof(SecureFlashPolicy) == 259);
static_assert(offsetof(SecureFlashPolicy, Key) == 2);
static_assert(offsetof(SecureFlashPolicy, Busy) == 258);
inline constexpr u32 kSecurePolicyBusyOffset = kSecureBlockOffset + offsetof(SecureFlashPolicy, Busy);
static_assert(kSecurePolicyBusyOffset == 286);

// ROMSection bits of a FlashSessionBlock.
enum : u32 {
  SECURE_SECTION_BOOT_BLOCK = 0,
  SECURE_SECTION_MAIN_BLOCK = 1,
  SECURE_SECTION_NVRAM = 2,
  SECURE_SECTION_EC = 3,
};

// Sub-function 8: how the firmware is to apply the uploaded image.
inline constexpr u32 kFwImageNameSize = 16;
struct __attribute__((packed)) FlashSessionBlock {
  u8 FlashOpType;                  // 0: 1 recovery, 2 capsule, 4 runtime; kFlashOpTypeNone
  u32 ROMSection;                  // 1: one bit per section the image holds
  char FwImage[kFwImageNameSize];  // 5: the ROM file's name, first 16 bytes, zero-padded
  u32 ImageSize;                   // 21: of the uploaded image
  u32 Reserved1;                   // 25: 0
  u8 ErrorCode;                    // 29: 1 in; 0 when the firmware accepts
  u32 Reserved2;                   // 30: 0
};
static_assert(sizeof(FlashSessionBlock) == 34);
static_assert(offsetof(FlashSessionBlock, ROMSection) == 1);
static_assert(offsetof(FlashSessionBlock, FwImage) == 5);
static_assert(offsetof(FlashSessionBlock, ImageSize) == 21);
static_assert(offsetof(FlashSessionBlock, ErrorCode) == 29);
inline constexpr u32 kSessionErrorCodeOffset = kSecureBlockOffset + offsetof(FlashSessionBlock, ErrorCode);
static_assert(kSessionErrorCodeOffset == 57);

// Tallow sub-function 1 and 0x10: the blocks behind the end mark, which
// Size counts.
inline constexpr u32 kTallowInfoSize = 1036;
inline constexpr u32 kTallowExchangeSize = 36;
inline constexpr u16 kTallowInfoRequestSize = kSecureBlockOffset + kTallowInfoSize;
static_assert(kTallowInfoRequestSize == 1064);
inline constexpr u16 kTallowExchangeRequestSize = kSecureBlockOffset + kTallowExchangeSize;
static_assert(kTallowExchangeRequestSize == 64);

// Type 0x71: the keyed string table, answered in the record's 13 bytes; the
// rows lie EntriesOffset bytes after the record data's first byte.
struct __attribute__((packed)) KeyedStringAnswer {
  u8 Reserved;       // 0
  u8 EntriesOffset;  // 1: from byte 22 of the request
  u8 Status;         // 2: 1 the table is there
  u16 Count;         // 3: rows
  u64 Reserved2;     // 5
};
static_assert(sizeof(KeyedStringAnswer) == 13);
static_assert(offsetof(KeyedStringAnswer, Status) == 2);
static_assert(offsetof(KeyedStringAnswer, Count) == 3);
static_assert(HxprUnitSize(HXPR_TYPE_KEYED_STRINGS, 0) == sizeof(KeyedStringAnswer));
inline constexpr u8 kKeyedTablePresent = 1;

inline constexpr u32 kKeyedNameSize = 16;
inline constexpr u32 kKeyedDataSize = 256;
struct __attribute__((packed)) OptionNameEntry {
  u8 Key;                     // 0
  char Name[kKeyedNameSize];  // 16 characters, not always terminated
  u8 Data[kKeyedDataSize];    // 17
};
static_assert(sizeof(OptionNameEntry) == 273);
static_assert(offsetof(OptionNameEntry, Name) == 1);
static_assert(offsetof(OptionNameEntry, Data) == 17);

// A signed image begins with this GUID (4A3CA68B-7723-48FB-803D-578CC1FEC44D,
// in its byte order); the u16 at kSignedImagePayloadField is the header's
// length, where the ROM image starts.
inline constexpr u8 kSignedImageGuid[16] = {0x8B, 0xA6, 0x3C, 0x4A, 0x23, 0x77, 0xFB, 0x48,
                                            0x80, 0x3D, 0x57, 0x8C, 0xC1, 0xFE, 0xC4, 0x4D};
inline constexpr u32 kSignedImagePayloadField = 28;
// A header shorter than its own fields gives no payload.
inline constexpr u32 kSignedImageMinHeader = kSignedImagePayloadField + 2;
