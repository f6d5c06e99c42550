/*
 * Checks a framed request in a fixed order (signature, header size, one entry of an accepted kind
 * and unit size, then the end mark or a rule that lets other bytes stand in its place) and gives
 * the first failing check's reason, or null when all pass.
 */
#include "SimFraming.h"

const char* SimCheckFramedRequest(const ByteReader& request, u16 version, const SimFrameRules& rules) {
  FramedHeader header;
  FramedEntry entry;
  if (!request.Read(0, &header) || header.Signature != rules.Signature) {
    return "bad signature";
  }
  if (header.HeaderSize != kFramedHeaderSize) {
    return "bad header size";
  }
  if (!request.Read(kFramedEntryOffset, &entry)) {
    return rules.NoEntry;
  }
  if (const char* reason = rules.CheckKind(header, entry)) {
    return reason;
  }
  u16 unitSize = 0;
  if (entry.Count != 1 || (rules.UnitSize(entry.Kind, version, &unitSize) && entry.UnitSize != unitSize)) {
    return rules.BadSize;
  }
  if (rules.EndMarkReplaced != nullptr && rules.EndMarkReplaced(header, entry, request)) {
    return nullptr;
  }
  const u32 end = kFramedEntryDataOffset + u32{entry.Count} * entry.UnitSize;
  u8 mark[4];
  for (u32 i = 0; i < sizeof mark; i++) {
    // The mark is laid out low byte first, as it lies in memory.
    mark[i] = static_cast<u8>(rules.EndMark >> (8 * i));
  }
  if (header.Size != end + sizeof mark || !request.Matches(end, mark, sizeof mark)) {
    return "no end mark";
  }
  return nullptr;
}
