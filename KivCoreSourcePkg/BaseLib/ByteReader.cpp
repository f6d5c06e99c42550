#include "ByteReader.h"

#include <string.h>

bool ByteReader::ReadBytes(u64 offset, void* destination, u64 length) const {
  if (!Contains(offset, length)) {
    return false;
  }
  // Inside a view of memory, so the length fits the address space.
  if (length != 0) {
    memcpy(destination, mData + offset, static_cast<size_t>(length));
  }
  return true;
}

bool ByteReader::Sub(u64 offset, u64 length, ByteReader* part) const {
  if (!Contains(offset, length)) {
    return false;
  }
  *part = ByteReader(mData + offset, length);
  return true;
}

bool ByteReader::Tail(u64 offset, ByteReader* part) const {
  return offset <= mSize && Sub(offset, mSize - offset, part);
}

bool ByteReader::Matches(u64 offset, const void* pattern, u64 length) const {
  return Contains(offset, length) && (length == 0 || memcmp(mData + offset, pattern, static_cast<size_t>(length)) == 0);
}

// Firmware images are mostly filler (0xFF where erased, 0x00 where zeroed),
// so a search anchored on a filler byte would stop at nearly every byte: the
// anchor is the pattern's first byte that is neither, and the whole pattern
// is compared around each place memchr finds it.
bool ByteReader::Find(u64 from, const void* pattern, u64 length, u64* found) const {
  if (length == 0 || from > mSize || length > mSize - from) {
    return false;
  }
  const u8* const bytes = static_cast<const u8*>(pattern);
  u64 anchor = 0;
  while (anchor + 1 < length && (bytes[anchor] == 0x00 || bytes[anchor] == 0xFF)) {
    anchor++;
  }
  if (bytes[anchor] == 0x00 || bytes[anchor] == 0xFF) {
    anchor = 0;
  }
  // The pattern's start runs from `from` to the last place it still fits;
  // its anchor byte lies anchor bytes further on.
  const u8* start = mData + from;
  const u8* const last = mData + (mSize - length);
  while (start <= last) {
    const u8* hit = static_cast<const u8*>(memchr(start + anchor, bytes[anchor], static_cast<size_t>(last - start + 1)));
    if (hit == nullptr) {
      return false;
    }
    start = hit - anchor;
    if (memcmp(start, bytes, static_cast<size_t>(length)) == 0) {
      *found = static_cast<u64>(start - mData);
      return true;
    }
    start++;
  }
  return false;
}
