// The fuzz targets' inputs as fields: a reader that cuts an input into
// fields, and its mirror, with which the seed builder writes seeds, so that a
// seed and its target read the same layout.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <string>
#include <vector>

#include "KivBase.h"

// A broken invariant ends the run where libFuzzer sees it.
inline void Check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

// Fields taken from the front of an input. A field the input does not hold
// in full is cut short (numbers: the missing bytes are 0), so every input
// decodes to something.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

  bool Empty() const { return mAt >= mSize; }
  size_t Left() const { return mSize - mAt; }
  u8 Byte();
  u16 U16();
  u32 U32();
  u64 U64();
  // Up to count bytes.
  std::span<const u8> Bytes(size_t count);
  // A u8 or u16 length, then up to that many bytes.
  std::span<const u8> Sized8() { return Bytes(Byte()); }
  std::span<const u8> Sized16() { return Bytes(U16()); }
  std::string Text8() { return AsText(Sized8()); }
  std::span<const u8> Rest() { return Bytes(Left()); }

  static std::string AsText(std::span<const u8> bytes) { return std::string(bytes.begin(), bytes.end()); }

 private:
  const uint8_t* mData;
  size_t mSize;
  size_t mAt = 0;
};

// The seed side of FuzzInput: the same fields, in the same order.
class FuzzSeed {
 public:
  FuzzSeed& Byte(u8 value);
  FuzzSeed& U16(u16 value);
  FuzzSeed& U32(u32 value);
  FuzzSeed& U64(u64 value);
  FuzzSeed& Bytes(std::span<const u8> bytes);
  FuzzSeed& Sized8(std::span<const u8> bytes);
  FuzzSeed& Sized16(std::span<const u8> bytes);
  FuzzSeed& Text8(const std::string& text);
  FuzzSeed& Text(const std::string& text);
  const std::vector<u8>& Data() const { return mData; }

 private:
  std::vector<u8> mData;
};
