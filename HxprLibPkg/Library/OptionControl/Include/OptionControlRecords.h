// The records of the option-control request (HXPR type 0x51): the mask pair
// the user asked for and the firmware answers, and the numbered selections
// that may follow it. The firmware simulator lays out the same bytes.
#pragma once

#include <stddef.h>

#include "HxprRecords.h"
#include "KivBase.h"

struct __attribute__((packed)) OptionControlMasks {
  u32 DisableMask;  // 0: rows the user (or the firmware) turns off
  u32 EnableMask;   // 4: rows turned on
};
static_assert(sizeof(OptionControlMasks) == 8);
static_assert(offsetof(OptionControlMasks, EnableMask) == 4);
static_assert(HxprUnitSize(HXPR_TYPE_OPTION_CONTROL, 0) == sizeof(OptionControlMasks));

// A numbered form (K<n>, L<n>): which of blocks or holes 0 to 15 the user
// named, and which the firmware grants.
struct __attribute__((packed)) OptionSelectionPair {
  u32 Kind;           // 0: kOptionKnKind, kOptionLnKind, or 0 when that form was not given
  u16 RequestedBits;  // 4: bit n for each n named
  u16 FirmwareBits;   // 6: 0 in; the firmware's choice out
};
static_assert(sizeof(OptionSelectionPair) == 8);
static_assert(offsetof(OptionSelectionPair, RequestedBits) == 4);

inline constexpr u32 kOptionKnKind = 0x40000;
inline constexpr u32 kOptionLnKind = 0x100000;

// The request is the header, the masks at 22, and the end mark at 30
// (Size 34); with a numbered form the two pairs (Kn first) stand at 30
// instead of the end mark, and Size stays 34.
inline constexpr u32 kOptionControlMasksOffset = kHxprRecordDataOffset;
inline constexpr u32 kOptionControlPairsOffset = kHxprRecordDataOffset + sizeof(OptionControlMasks);
static_assert(kOptionControlPairsOffset == 30);
inline constexpr u16 kOptionControlRequestSize = kOptionControlPairsOffset + 4;
// A firmware answer that wants every step leaves things as they are.
inline constexpr u32 kOptionControlAll = 0xFFFFFFFF;
// No row carries this bit: a firmware answer with it adds nothing.
inline constexpr u32 kOptionControlNoAdd = 0x10000;
