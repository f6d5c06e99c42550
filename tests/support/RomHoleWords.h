// What the ROM-hole tests give the items: a hole's name as the "/HOLE:" word
// takes it, and a body for a hole.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <string>

#include "RomImageBuilder.h"
#include "RomRecords.h"

// Hole n's name: 32 hexadecimal digits, or with dashes the registry form.
inline std::string HoleGuidText(uint32_t n, bool dashes = false) {
  EFI_GUID name = kRomHoleGuidBase;
  name.Data1 += n;
  std::string text = RomGuidText(name);
  if (!dashes) {
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  }
  return text;
}

// A body of length bytes that no hole of the builder holds.
inline Bytes HoleBody(size_t length, uint8_t seed) {
  Bytes body(length);
  for (size_t i = 0; i < length; i++) {
    body[i] = static_cast<uint8_t>(seed + i * 13);
  }
  return body;
}

// The bytes put into a copy of an image at an offset.
inline Bytes WithBytesAt(Bytes image, uint32_t at, const Bytes& bytes) {
  std::copy(bytes.begin(), bytes.end(), image.begin() + at);
  return image;
}
