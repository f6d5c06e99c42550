/*
 * Reads little-endian fields from the front of an input, and FuzzSeed appends them in the same
 * order; reads past the end yield zeros or short spans.
 */
#include "FuzzInput.h"

// A spent input returns 0 without advancing, so a U32 read two bytes from the end takes those two
// bytes as its low half.
u8 FuzzInput::Byte() { return mAt < mSize ? mData[mAt++] : 0; }

u16 FuzzInput::U16() {
  const u16 low = Byte();
  return static_cast<u16>(low | Byte() << 8);
}

u32 FuzzInput::U32() {
  const u32 low = U16();
  return low | static_cast<u32>(U16()) << 16;
}

u64 FuzzInput::U64() {
  const u64 low = U32();
  return low | static_cast<u64>(U32()) << 32;
}

std::span<const u8> FuzzInput::Bytes(size_t count) {
  // Clamped to what is left, so a Sized16 whose length exceeds the input returns a shorter span.
  const size_t taken = count < Left() ? count : Left();
  const std::span<const u8> bytes(mData + mAt, taken);
  mAt += taken;
  return bytes;
}

FuzzSeed& FuzzSeed::Byte(u8 value) {
  mData.push_back(value);
  return *this;
}

FuzzSeed& FuzzSeed::U16(u16 value) { return Byte(static_cast<u8>(value)).Byte(static_cast<u8>(value >> 8)); }
FuzzSeed& FuzzSeed::U32(u32 value) { return U16(static_cast<u16>(value)).U16(static_cast<u16>(value >> 16)); }
FuzzSeed& FuzzSeed::U64(u64 value) { return U32(static_cast<u32>(value)).U32(static_cast<u32>(value >> 32)); }

FuzzSeed& FuzzSeed::Bytes(std::span<const u8> bytes) {
  mData.insert(mData.end(), bytes.begin(), bytes.end());
  return *this;
}

FuzzSeed& FuzzSeed::Sized8(std::span<const u8> bytes) {
  // A larger size would be cut by the one-byte prefix, and the reader would split the seed in the
  // wrong place.
  Check(bytes.size() <= 0xFF);
  return Byte(static_cast<u8>(bytes.size())).Bytes(bytes);
}

FuzzSeed& FuzzSeed::Sized16(std::span<const u8> bytes) {
  Check(bytes.size() <= 0xFFFF);
  return U16(static_cast<u16>(bytes.size())).Bytes(bytes);
}

FuzzSeed& FuzzSeed::Text8(const std::string& text) {
  return Sized8({reinterpret_cast<const u8*>(text.data()), text.size()});
}

FuzzSeed& FuzzSeed::Text(const std::string& text) {
  return Bytes({reinterpret_cast<const u8*>(text.data()), text.size()});
}
