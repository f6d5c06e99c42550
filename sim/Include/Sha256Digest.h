// SHA-256 (FIPS 180-4), small and self-contained: the test signature's
// digest, which the simulated firmware checks in the UEFI test build too,
// where no crypto library is at hand, and the tests' digests of decoded
// data. Not in the product, which has no use for it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

inline constexpr size_t kSha256Size = 32;

class Sha256 {
 public:
  void Update(const uint8_t* bytes, size_t size) {
    mLength += size;
    for (size_t done = 0; done < size;) {
      if (mUsed == 0 && size - done >= sizeof mBlock) {
        Compress(bytes + done);
        done += sizeof mBlock;
        continue;
      }
      mBlock[mUsed++] = bytes[done++];
      if (mUsed == sizeof mBlock) {
        Compress(mBlock);
        mUsed = 0;
      }
    }
  }

  // The digest of everything given; the object is spent.
  void Final(uint8_t (&digest)[kSha256Size]) {
    const uint64_t bits = mLength * 8;
    mBlock[mUsed++] = 0x80;
    if (mUsed > sizeof mBlock - 8) {
      memset(mBlock + mUsed, 0, sizeof mBlock - mUsed);
      Compress(mBlock);
      mUsed = 0;
    }
    memset(mBlock + mUsed, 0, sizeof mBlock - 8 - mUsed);
    for (size_t i = 0; i < 8; i++) {
      mBlock[sizeof mBlock - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    Compress(mBlock);
    for (size_t i = 0; i < kSha256Size; i++) {
      digest[i] = static_cast<uint8_t>(mState[i / 4] >> (24 - 8 * (i % 4)));
    }
  }

 private:
  static constexpr uint32_t kRoundConstants[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
  };

  // The rounds are left out of the sanitizers' instrumentation: fixed-size
  // arithmetic on one block, and instrumented they took two thirds of the
  // sanitizer tree's slowest test. (Rotate too: an instrumented function is
  // not inlined into one that is not.)
  __attribute__((no_sanitize("address", "undefined"))) static constexpr uint32_t Rotate(uint32_t value,
                                                                                        unsigned count) {
    return value >> count | value << (32 - count);
  }

  __attribute__((no_sanitize("address", "undefined"))) void Compress(const uint8_t* block) {
    uint32_t w[64];
    for (size_t i = 0; i < 16; i++) {
      w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 | uint32_t{block[4 * i + 2]} << 8 |
             block[4 * i + 3];
    }
    for (size_t i = 16; i < 64; i++) {
      const uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The eight working words in locals, renamed each round instead of
    // moved: the compiler keeps them in registers.
    uint32_t a = mState[0], b = mState[1], c = mState[2], d = mState[3];
    uint32_t e = mState[4], f = mState[5], g = mState[6], h = mState[7];
    for (size_t i = 0; i < 64; i++) {
      const uint32_t s1 = Rotate(e, 6) ^ Rotate(e, 11) ^ Rotate(e, 25);
      const uint32_t choice = (e & f) ^ (~e & g);
      const uint32_t t1 = h + s1 + choice + kRoundConstants[i] + w[i];
      const uint32_t s0 = Rotate(a, 2) ^ Rotate(a, 13) ^ Rotate(a, 22);
      const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + s0 + majority;
    }
    mState[0] += a;
    mState[1] += b;
    mState[2] += c;
    mState[3] += d;
    mState[4] += e;
    mState[5] += f;
    mState[6] += g;
    mState[7] += h;
  }

  uint32_t mState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  uint8_t mBlock[64] = {};
  size_t mUsed = 0;
  uint64_t mLength = 0;
};
