// The check the HXPR handler and the KOVU module make alike on the requests
// they are sent, framed the same way (FramedRecords.h): the signature, the
// header size, the entry the channel's rules take, and the end mark behind
// the entry's data.
#pragma once

#include "ByteReader.h"
#include "FramedRecords.h"

struct SimFrameRules {
  u32 Signature;
  u32 EndMark;
  const char* NoEntry;  // why a request too short for its entry is refused
  // Why the entry's kind does not go with the header's; null when it does.
  const char* (*CheckKind)(const FramedHeader& header, const FramedEntry& entry);
  // The unit size of the kind for the firmware of that version; false when
  // the requests of the kind size their entries themselves.
  bool (*UnitSize)(u8 kind, u16 version, u16* unitSize);
  const char* BadSize;  // why an entry of another count or unit size is refused
  // Whether the request legitimately carries something else where the end
  // mark would stand; null: never.
  bool (*EndMarkReplaced)(const FramedHeader& header, const FramedEntry& entry, const ByteReader& request);
};

// Why the firmware does not take the request, or null when it is well
// framed: "bad signature", "bad header size", the rules' reasons (an entry
// counts 1), "no end mark".
const char* SimCheckFramedRequest(const ByteReader& request, u16 version, const SimFrameRules& rules);
