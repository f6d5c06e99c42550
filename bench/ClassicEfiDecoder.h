// A decoder of the EFI 1.1 compression format built the way the format's
// published reference decoder is: a 32-bit bit buffer topped up a byte at a
// time, a 12-bit (chars) or 8-bit (lengths, positions) table whose longer
// codes continue in a binary tree walked bit by bit, and matches copied a
// byte at a time. It is the decompression benchmark's yardstick for what
// firmware commonly ships, not a product decoder: it trusts its input only
// as far as staying inside its buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Decodes the bare bit stream until destination is full; returns the bytes
// written (fewer on a corrupt stream).
size_t ClassicEfiDecompress(std::span<uint8_t> destination, std::span<const uint8_t> stream);
