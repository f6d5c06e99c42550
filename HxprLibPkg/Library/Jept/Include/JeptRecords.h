// The records of the JEPT request (HXPR type 0x5D): the command set the
// utility keeps for the firmware and the payload behind the end mark. The
// firmware simulator lays out the same bytes, so this header stays free of
// the utility's state.
#pragma once

#include <stddef.h>

#include "HxprRecords.h"
#include "KivBase.h"

// Command bits of JeptCommandSet::Commands.
inline constexpr u64 HXPR_JEPT_P = 0x1;
inline constexpr u64 HXPR_JEPT_B = 0x2;
inline constexpr u64 HXPR_JEPT_N = 0x4;
inline constexpr u64 HXPR_JEPT_K = 0x8;
inline constexpr u64 HXPR_JEPT_E = 0x10;
inline constexpr u64 HXPR_JEPT_Q = 0x20;
inline constexpr u64 HXPR_JEPT_REBOOT = 0x40;
inline constexpr u64 HXPR_JEPT_X = 0x80;
inline constexpr u64 HXPR_JEPT_ECUF = 0x200;
inline constexpr u64 HXPR_JEPT_SHUTDOWN = 0x400;
inline constexpr u64 HXPR_JEPT_SETUPRESERVE = 0x800;
inline constexpr u64 HXPR_JEPT_ROMHOLE = 0x1000;
inline constexpr u64 HXPR_JEPT_CLNEVNLOG = 0x4000;
inline constexpr u64 HXPR_JEPT_R = 0x8000;
inline constexpr u64 HXPR_JEPT_KN = 0x40000;
inline constexpr u64 HXPR_JEPT_L = 0x80000;
inline constexpr u64 HXPR_JEPT_LN = 0x100000;
inline constexpr u64 HXPR_JEPT_CAPSULE = 0x800000;
inline constexpr u64 HXPR_JEPT_RECOVERY = 0x1000000;
inline constexpr u64 HXPR_JEPT_CLRCFG = 0x4000000;
inline constexpr u64 HXPR_JEPT_WMKALL = 0x8000000;
inline constexpr u64 HXPR_JEPT_QZUL = 0x10000000;
inline constexpr u64 HXPR_JEPT_RN = 0x40000000;
inline constexpr u64 HXPR_JEPT_QZ = 0x80000000;
inline constexpr u64 HXPR_JEPT_QZUF = u64{1} << 32;
inline constexpr u64 HXPR_JEPT_EC = u64{1} << 33;
inline constexpr u64 HXPR_JEPT_GBER = u64{1} << 34;
inline constexpr u64 HXPR_JEPT_QZR = u64{1} << 35;
inline constexpr u64 HXPR_JEPT_OPR = u64{1} << 36;
inline constexpr u64 HXPR_JEPT_PDR = u64{1} << 37;

// Numbered forms: Kn and Ln take blocks and holes 0 to 15 in their own
// words; higher numbers and the reserved SMBIOS types go into the map.
inline constexpr u8 kJeptIndexedMax = 15;

struct __attribute__((packed)) JeptCommandSet {
  u32 Length;          // 0: kJeptSetLength when sent
  u8 Reserved[8];      // 4
  u64 Commands;        // 12: HXPR_JEPT_* bits
  u64 KnBits;          // 20: bit n for non-critical block n
  u64 LnBits;          // 28: bit n for ROM hole n
  u64 SmbiosTypes[4];  // 36: bit t of word t / 64 for type t
  u8 RomHoleGuid[16];  // 68
};
static_assert(sizeof(JeptCommandSet) == 84);
static_assert(offsetof(JeptCommandSet, Commands) == 12);
static_assert(offsetof(JeptCommandSet, KnBits) == 20);
static_assert(offsetof(JeptCommandSet, LnBits) == 28);
static_assert(offsetof(JeptCommandSet, SmbiosTypes) == 36);
static_assert(offsetof(JeptCommandSet, RomHoleGuid) == 68);

// What the set's length field announces: the set without that field.
inline constexpr u32 kJeptSetLength = sizeof(JeptCommandSet) - sizeof(u32);

// The request: 16 zero record bytes, the end mark at 38, and this head at 42.
struct __attribute__((packed)) JeptPayloadHead {
  u32 SubFunction;  // 0: JEPT_START or JEPT_COMMAND_SET
  u32 Start;        // 4: 1 start, 0 command set
  u32 Status;       // 8: 0 start, 1 command set in; 0 accepted out
  u32 Length;       // 12: 16 start, 8 command set
};
static_assert(sizeof(JeptPayloadHead) == 16);

enum : u32 { JEPT_START = 1, JEPT_COMMAND_SET = 2 };
inline constexpr u32 kJeptRecordSize = 16;
inline constexpr u32 kJeptPayloadOffset = kHxprRecordDataOffset + kJeptRecordSize + 4;
static_assert(kJeptPayloadOffset == 42);
inline constexpr u32 kJeptStatusOffset = kJeptPayloadOffset + offsetof(JeptPayloadHead, Status);
inline constexpr u32 kJeptSetOffset = kJeptPayloadOffset + sizeof(JeptPayloadHead);
static_assert(kJeptSetOffset == 58);
inline constexpr u32 kJeptAccepted = 0;
inline constexpr JeptPayloadHead kJeptStartHead = {JEPT_START, 1, 0, 16};
inline constexpr JeptPayloadHead kJeptSetHead = {JEPT_COMMAND_SET, 0, 1, 8};

static_assert(HxprUnitSize(HXPR_TYPE_JEPT, 0) == kJeptRecordSize);
