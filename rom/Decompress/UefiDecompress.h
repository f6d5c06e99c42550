// Expansion of data stored with the EFI 1.1 compression format: LZ77 over an
// 8 KiB window, coded in blocks of canonical Huffman codes.
//
// The bit stream is decoded apart from any header, because the writers of
// compressed data disagree on what the size word in front of it counts: the
// configuration container counts the 8 header bytes, the standard compressor
// does not. Each caller says how long its bit stream is.
#pragma once

#include <cstddef>
#include <span>

#include "KivBase.h"

// The header in front of a compressed item: u32 size field, u32 unpacked size.
inline constexpr u32 kEfiCompressedHeaderSize = 8;

// Decodes a bare bit stream until destination is full. Returns the number of
// bytes written: destination.size() for a sound stream, fewer when the stream
// is corrupt or ends before the destination is full (its bytes are then the
// sound prefix of the data). Nothing outside stream is read and nothing
// outside destination is written, whatever the stream says.
[[nodiscard]] size_t EfiDecompressStream(std::span<u8> destination, std::span<const u8> stream);

// Expands an item of the configuration container, handed over from its size
// field: u32 size field (bit stream length + 8), u32 unpacked size, bit
// stream. Returns the bytes written, which equal the unpacked size when the
// item is sound. Returns 0 without decoding when source is shorter than the
// header, the size field is below 8 or reaches past source, or destination is
// smaller than the unpacked size. The bytes of destination past the unpacked
// size are left alone.
[[nodiscard]] u32 EfiDecompress(std::span<u8> destination, std::span<const u8> source);
