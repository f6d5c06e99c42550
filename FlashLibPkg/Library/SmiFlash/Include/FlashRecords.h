// The records the firmware's flash SMIs read and answer at the start of the
// SMI data buffer. The firmware simulator and mkmachine lay out the same
// bytes, so this header stays free of the utility's state.
#pragma once

#include "KivBase.h"

// The head of the read, erase, write and enable requests (SMI 0x20 to 0x23);
// the data follow at byte 17.
struct __attribute__((packed)) FlashBlockRequest {
  u64 DataAddress;
  u32 FlashAddress;
  u32 Length;
  u8 Status;
};
static_assert(sizeof(FlashBlockRequest) == 17);
static_assert(offsetof(FlashBlockRequest, FlashAddress) == 8);
static_assert(offsetof(FlashBlockRequest, Status) == 16);

inline constexpr u32 kFlashRequestDataOffset = sizeof(FlashBlockRequest);

// Status byte conventions of the requests.
inline constexpr u8 kFlashStatusUnprocessed = 0xFF;  // retry flavour: not done, send again
inline constexpr u8 kFlashStatusFailed = 1;          // retry flavour: failed
inline constexpr u8 kFlashStatusBlockPending = 1;    // block flavour: set before, 0 answers done

// Refusals of the enable request (SMI 0x20).
inline constexpr u8 kFlashEnableWriteProtected = 1;
inline constexpr u8 kFlashEnableNoPower = 2;
inline constexpr u8 kFlashEnablePlatformRefused = 3;

// One row of the firmware's block list.
struct __attribute__((packed)) BlockInfo {
  u32 StAddr;
  u32 BlockSize;
  u8 Type;
};
static_assert(sizeof(BlockInfo) == 9);

// The answer to SMI 0x25. Up to version 10 the rows start at byte 8, where
// later versions hold the EC version fields; from version 11 at byte 16.
struct __attribute__((packed)) ROMInfo {
  u32 Length;
  u8 Implemented;
  u8 Version;
  u16 TotalBlocks;
  u32 ECVersionOffset;
  u32 ECVersionMask;
};
static_assert(sizeof(ROMInfo) == 16);
static_assert(offsetof(ROMInfo, Implemented) == 4);
static_assert(offsetof(ROMInfo, TotalBlocks) == 6);

inline constexpr u32 kRomInfoLegacyRowsOffset = 8;  // versions up to 10
inline constexpr u32 kRomInfoRowsOffset = 16;       // versions 11 to 13 (and 14 in one call)
inline constexpr u32 kRomInfoBlockUnitOffset = 20;  // where the block unit is read
inline constexpr u8 kRomInfoLastLegacyVersion = 10;
inline constexpr u8 kRomInfoExtendedVersion = 14;

// The version-14 answer of the second SMI 0x25: coarse rows, each spanning
// whole base blocks.
struct __attribute__((packed)) RomInfoEX {
  ROMInfo Head;
  u32 BiosRomSize;
  u32 BaseBlockSize;
  u8 Reserved[2];
};
static_assert(sizeof(RomInfoEX) == 26);
static_assert(offsetof(RomInfoEX, BaseBlockSize) == kRomInfoBlockUnitOffset);

// The request and answer of SMI 0x28.
struct __attribute__((packed)) FaultTolerantRequest {
  u32 Function;  // sub-function in, answer out
  u8 Progress;   // percent done while the answer is 3; 255 when finished
  u8 BlockType;  // the block type to reflash when the answer is 4
};
static_assert(sizeof(FaultTolerantRequest) == 6);
// The progress byte a poll goes out with: neither a percentage nor 255, so
// no answer carries it.
inline constexpr u8 kFtProgressUnanswered = 0xFE;

enum : u32 {
  FT_QUERY_SUPPORT = 0,
  FT_START_BACKUP = 2,
  FT_POLL_BACKUP = 3,
  FT_BLOCKS_DONE = 5,
  FT_START_DONE = 6,
  FT_FLASH_DONE = 8,
};
enum : u32 {
  FT_ANSWER_SUPPORTED = 1,
  FT_ANSWER_RUNNING = 3,
  FT_ANSWER_REFLASH = 4,
};
