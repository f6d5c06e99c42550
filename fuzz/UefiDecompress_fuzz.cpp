// The EFI 1.1 decoder on any bytes: as a container item (size field, unpacked
// size, stream) into a destination of exactly the unpacked size, and as a bare
// stream into a whole and into a shorter destination, which must get the same
// bytes up to where it ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "UefiDecompress.h"

namespace {

// Tiny streams can ask for gigabytes (codes of no bits, matches of 256 bytes):
// bound the work per input, above the largest seed's 208127 bytes.
constexpr size_t kMaxUnpacked = 256 << 10;

// Buffers of exactly their size, left uninitialised, so that AddressSanitizer
// sees a write one past the end.
struct Buffer {
  explicit Buffer(size_t size) : Bytes(new u8[size]), Size(size) {}
  std::span<u8> Span() const { return {Bytes.get(), Size}; }
  std::unique_ptr<u8[]> Bytes;
  size_t Size;
};

void Check(bool condition) {
  if (!condition) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const u8> input(data, size);
  if (size < kEfiCompressedHeaderSize) {
    u8 out[1];
    Check(EfiDecompress(out, input) == 0);
    return 0;
  }
  u32 unpacked;
  memcpy(&unpacked, data + 4, sizeof(unpacked));
  if (unpacked <= kMaxUnpacked) {
    const Buffer out(unpacked);
    Check(EfiDecompress(out.Span(), input) <= unpacked);
  }

  const std::span<const u8> stream = input.subspan(kEfiCompressedHeaderSize);
  const Buffer whole(std::min<size_t>(unpacked, kMaxUnpacked));
  const size_t wholeResult = EfiDecompressStream(whole.Span(), stream);
  Check(wholeResult <= whole.Size);

  // A cut anywhere, chosen by the input's first word.
  u32 seed;
  memcpy(&seed, data, sizeof(seed));
  const Buffer part(seed % (whole.Size + 1));
  const size_t partResult = EfiDecompressStream(part.Span(), stream);
  Check(partResult == std::min(wholeResult, part.Size));
  Check(memcmp(part.Bytes.get(), whole.Bytes.get(), partResult) == 0);
  return 0;
}
