// The bounds-checked reader of every byte from outside: ranges and records
// read only when they lie inside the view.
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
  const void* hit = memmem(mData + from, static_cast<size_t>(mSize - from), pattern, static_cast<size_t>(length));
  if (hit == nullptr) {
    return false;
  }
  *found = static_cast<u64>(static_cast<const u8*>(hit) - mData);
  return true;
}
