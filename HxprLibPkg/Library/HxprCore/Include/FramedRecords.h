// The framing that the HXPR request (SMI 0x26) and the KOVU packet (SMI 0x2A)
// share: an 18-byte header, an entry {kind, count, unit size} followed by
// count x unit size data bytes, and the channel's end mark. Only the
// signature, the end mark and the kinds differ between the two, so the
// records are declared once here; each channel names them in its own terms
// (HxprRecords.h, KovuChannel.h). The firmware simulator and the tests lay
// out the same bytes, so this header stays free of the utility's state.
//
// The firmware answers in place: in the header's status word (and its
// message, at the offset Size then holds) and in the entry's own data.
#pragma once

#include <stddef.h>

#include "KivBase.h"

// The two fields the channels name differently are unions of their names.
struct __attribute__((packed)) FramedHeader {
  u32 Signature;  // 0: the channel's
  u16 Version;    // 4: the cached version in (0 in the version query); the firmware's in that query's answer
  u16 Size;       // 6: the next free byte; in the answer, the message's offset
  union {
    u32 HxprRequestKind;  // 8: the request kind (HXPR: the record type's bit)
    u32 Kind;
  };
  union {
    u16 dwRetuenStatus;  // 12: 0 in; the FRAMED_RS_* bits out
    u16 ReturnStatus;
  };
  u16 HeaderSize;  // 14: kFramedHeaderSize
  u16 Fixed;       // 16: kFramedHeaderFixed
};
static_assert(sizeof(FramedHeader) == 18);
static_assert(offsetof(FramedHeader, Version) == 4);
static_assert(offsetof(FramedHeader, Size) == 6);
static_assert(offsetof(FramedHeader, HxprRequestKind) == 8 && offsetof(FramedHeader, Kind) == 8);
static_assert(offsetof(FramedHeader, dwRetuenStatus) == 12 && offsetof(FramedHeader, ReturnStatus) == 12);
static_assert(offsetof(FramedHeader, HeaderSize) == 14);
static_assert(offsetof(FramedHeader, Fixed) == 16);

// One entry header; Count x UnitSize data bytes follow it.
struct __attribute__((packed)) FramedEntry {
  union {
    u8 TypeCode;  // 0: the entry kind (HXPR: the record type)
    u8 Kind;
  };
  u8 Count;      // 1: always 1 in this system
  u16 UnitSize;  // 2
};
static_assert(sizeof(FramedEntry) == 4);
static_assert(offsetof(FramedEntry, UnitSize) == 2);

inline constexpr u16 kFramedHeaderSize = sizeof(FramedHeader);
inline constexpr u16 kFramedHeaderFixed = 4;
inline constexpr u32 kFramedEntryOffset = sizeof(FramedHeader);
inline constexpr u32 kFramedEntryDataOffset = kFramedEntryOffset + sizeof(FramedEntry);
static_assert(kFramedEntryDataOffset == 22);

// Status word bits of the answer, the same on both channels.
inline constexpr u16 FRAMED_RS_SUPPORT = 0x0001;  // the firmware handled the request
inline constexpr u16 FRAMED_RS_ERROR = 0x0008;    // it reports an error
inline constexpr u16 FRAMED_RS_MESSAGE = 0x0010;  // a NUL-terminated text at the offset in Size

// Firmware texts are kept with at most this many characters.
inline constexpr u32 kFramedMessageMaxLength = 255;
