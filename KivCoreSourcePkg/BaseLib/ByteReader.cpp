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

bool ByteReader::Find(u64 from, const void* pattern, u64 length, u64* found) const {
  if (length == 0 || from > mSize || length > mSize - from) {
    return false;
  }
  const u8* const first = static_cast<const u8*>(pattern);
  const u8* p = mData + from;
  // The last place the pattern still fits.
  const u8* const last = mData + (mSize - length);
  while (p <= last) {
    p = static_cast<const u8*>(memchr(p, first[0], static_cast<size_t>(last - p + 1)));
    if (p == nullptr) {
      return false;
    }
    if (memcmp(p, first, static_cast<size_t>(length)) == 0) {
      *found = static_cast<u64>(p - mData);
      return true;
    }
    p++;
  }
  return false;
}
