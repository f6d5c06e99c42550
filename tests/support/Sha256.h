// SHA-256 in hexadecimal for checking decoded data against the digests its
// fixtures carry, in the tests and the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "Sha256Digest.h"

namespace kivtest {

inline std::string Sha256Hex(std::span<const uint8_t> data) {
  Sha256 sha;
  sha.Update(data.data(), data.size());
  uint8_t digest[kSha256Size];
  sha.Final(digest);
  std::string hex;
  for (uint8_t byte : digest) {
    char text[3];
    snprintf(text, sizeof(text), "%02x", byte);
    hex += text;
  }
  return hex;
}

}  // namespace kivtest
