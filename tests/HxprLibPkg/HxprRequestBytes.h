// HXPR request bytes as the tests spell them out: little-endian fields, runs
// joined and cut out, and the parts every request on the fake platform
// shares.
#pragma once

#include <initializer_list>
#include <vector>

#include "KivBase.h"

inline std::vector<u8> Le16(u16 value) { return {static_cast<u8>(value), static_cast<u8>(value >> 8)}; }
inline std::vector<u8> Le32(u32 value) {
  return {static_cast<u8>(value), static_cast<u8>(value >> 8), static_cast<u8>(value >> 16),
          static_cast<u8>(value >> 24)};
}
inline std::vector<u8> Cat(std::initializer_list<std::vector<u8>> parts) {
  std::vector<u8> all;
  for (const std::vector<u8>& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}
inline std::vector<u8> Slice(const std::vector<u8>& bytes, size_t offset, size_t length) {
  return std::vector<u8>(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + length));
}

// The SMI data buffer's physical address on the fake platform.
inline constexpr u32 kBufferPhysical = 0x7A000000;
inline const std::vector<u8> kEndMark = {0xAA, 0x55, 0xFF, 0xFF};
// The address of the bulk data at 1024, as a request carries it.
inline const std::vector<u8> kBulkAddress = Cat({Le32(kBufferPhysical + 1024), Le32(0)});
