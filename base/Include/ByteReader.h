// The one way the utility and the firmware read bytes that come from
// outside: firmware answers in the SMI buffer, files, ACPI tables,
// variables, the appended container and its configuration items, images,
// capsules and HOB lists.
//
// A reader is a view of bytes it does not own. Every read names an offset
// and a length, both checked once against the view in 64-bit arithmetic
// that cannot wrap; a read that does not lie wholly inside fails and leaves
// its destination untouched. Records are copied out, never cast in place,
// so a packed record may sit at any offset of any buffer.
#pragma once

#include <span>
#include <type_traits>

#include "KivBase.h"

class ByteReader {
 public:
  constexpr ByteReader() = default;
  ByteReader(const void* data, u64 size) : mData(static_cast<const u8*>(data)), mSize(data ? size : 0) {}
  constexpr explicit ByteReader(std::span<const u8> bytes) : mData(bytes.data()), mSize(bytes.size()) {}

  constexpr u64 Size() const { return mSize; }
  constexpr const u8* Data() const { return mData; }

  // True when length bytes from offset lie inside the view.
  constexpr bool Contains(u64 offset, u64 length) const { return offset <= mSize && length <= mSize - offset; }

  // Copies length bytes from offset.
  [[nodiscard]] bool ReadBytes(u64 offset, void* destination, u64 length) const;

  // Copies the record at offset (any trivially copyable type; packed records
  // need no alignment).
  template <typename Record>
  [[nodiscard]] bool Read(u64 offset, Record* record) const {
    static_assert(std::is_trivially_copyable_v<Record>, "only plain records are copied out");
    return ReadBytes(offset, record, sizeof(Record));
  }

  // Little-endian integers, as the firmware and the files lay them out.
  [[nodiscard]] bool ReadU8(u64 offset, u8* value) const { return ReadLittleEndian(offset, 1, value); }
  [[nodiscard]] bool ReadU16(u64 offset, u16* value) const { return ReadLittleEndian(offset, 2, value); }
  [[nodiscard]] bool ReadU32(u64 offset, u32* value) const { return ReadLittleEndian(offset, 4, value); }
  [[nodiscard]] bool ReadU64(u64 offset, u64* value) const { return ReadLittleEndian(offset, 8, value); }

  // The view of length bytes from offset; the reader is left as it was when
  // they do not lie inside.
  [[nodiscard]] bool Sub(u64 offset, u64 length, ByteReader* part) const;
  // The view from offset to the end.
  [[nodiscard]] bool Tail(u64 offset, ByteReader* part) const;

  // True when the bytes at offset are the pattern (a signature or an end
  // mark); false also when the pattern would reach past the end.
  bool Matches(u64 offset, const void* pattern, u64 length) const;
  // The first offset at or after from where the whole pattern lies (a
  // memchr scan: linear, whatever the number of near hits); false when
  // there is none or the pattern is empty.
  [[nodiscard]] bool Find(u64 from, const void* pattern, u64 length, u64* found) const;

 private:
  template <typename Value>
  [[nodiscard]] bool ReadLittleEndian(u64 offset, u32 width, Value* value) const {
    if (!Contains(offset, width)) {
      return false;
    }
    Value result = 0;
    for (u32 index = width; index > 0; index--) {
      result = static_cast<Value>((static_cast<u64>(result) << 8) | mData[offset + index - 1]);
    }
    *value = result;
    return true;
  }

  const u8* mData = nullptr;
  u64 mSize = 0;
};
