#include "UefiDecompress.h"

#include <string.h>

#include "ByteReader.h"

namespace {

// The parameters of the EFI 1.1 form of the format.
constexpr u32 kCharCodes = 510;          // 256 literals, then match lengths 3 to 256
constexpr u32 kMatchLengthBias = 253;    // code c >= 256 copies c - 253 bytes
constexpr u32 kMaxMatch = 256;
constexpr u32 kPositionCodes = 14;       // position slots: 8 KiB window
constexpr u32 kLengthCodes = 19;         // the code that codes the char code lengths
constexpr u32 kCharCountBits = 9;
constexpr u32 kPositionCountBits = 4;
constexpr u32 kLengthCountBits = 5;
constexpr u32 kLengthSpecialIndex = 3;   // a 2-bit run of zero lengths follows this many
constexpr u32 kNoSpecialIndex = 0;
constexpr u32 kMaxCodeLength = 16;
constexpr u32 kBlockSizeBits = 16;

u64 LoadBe64(const u8* bytes) {
  u64 value;
  memcpy(&value, bytes, sizeof(value));
  return __builtin_bswap64(value);
}

// The stream is read most significant bit first. The window holds the next
// bits from its top bit down. Past the end of the stream it is filled with
// zero bits, counted in padding, so that lookups never need a bounds check;
// a stream that consumes any of them has ended early.
struct BitReader {
  const u8* Next;
  const u8* End;
  u64 Window;
  u32 Count;    // bits in Window, padding included
  u32 Padding;  // zero bits appended past the end of the stream

  bool CanRefillFast() const { return End - Next >= 8; }

  // Tops the window up to at least 56 bits from eight bytes still in the
  // stream. Bits past the 56 counted ones are the right ones too: the next
  // refill ORs the same bytes into the same places.
  void RefillFast() {
    Window |= LoadBe64(Next) >> Count;
    Next += (63 - Count) >> 3;
    Count |= 56;
  }

  // Tops the window up to more than 56 bits anywhere in the stream.
  void Refill() {
    if (CanRefillFast()) {
      RefillFast();
      return;
    }
    while (Count <= 56) {
      u64 byte = 0;
      if (Next < End) {
        byte = *Next++;
      } else {
        Padding += 8;
      }
      Window |= byte << (56 - Count);
      Count += 8;
    }
  }

  // n in 1..32; the window must hold n bits.
  u32 Peek(u32 n) const { return static_cast<u32>(Window >> (64 - n)); }
  void Skip(u32 n) {
    Window <<= n;
    Count -= n;
  }
  u32 Get(u32 n) {
    if (Count < n) {
      Refill();
    }
    const u32 value = Peek(n);
    Skip(n);
    return value;
  }
  bool Overrun() const { return Count < Padding; }
};

// A canonical Huffman code looked up by its first kRootBits bits; longer
// codes continue in second-level tables of SubBits bits, one per root entry
// they share. Entry: code length in bits 0-5 (so that it shifts the window
// as it stands) and symbol in bits 6-14, or kSubTable and the offset of the
// second-level table.
constexpr u16 kSubTable = 0x8000;
constexpr u16 kSymbolMask = 0x1FF;
constexpr u32 kLengthMask = 63;
constexpr u32 kSymbolShift = 6;
// A table whose lengths are all zero: no code at all. Its symbol is out of
// range for every table, so decoding from it is caught where symbols are
// checked.
constexpr u16 kNoCode = kSymbolMask << kSymbolShift;

template <u32 kSymbols, u32 kRootBits>
struct DecodeTable {
  static constexpr u32 kSymbolCount = kSymbols;
  // Only complete codes are built: none is longer than the symbols less one,
  // and every root entry with longer codes below it holds at least two.
  static constexpr u32 kLongest = kSymbols - 1 < kMaxCodeLength ? kSymbols - 1 : kMaxCodeLength;
  static constexpr u32 kRootEntries = 1u << kRootBits;
  static constexpr u32 kSubEntries = kLongest > kRootBits ? (kSymbols / 2) << (kLongest - kRootBits) : 0;
  static_assert(kRootEntries + kSubEntries <= kSubTable);

  u16 Entries[kRootEntries + kSubEntries];
  u32 SubBits = 0;

  void Fill(u16 entry) {
    for (u32 i = 0; i < kRootEntries; i++) {
      Entries[i] = entry;
    }
    SubBits = 0;
  }

  // The window must hold kMaxCodeLength bits.
  u32 Decode(BitReader& bits) const {
    u32 entry = Entries[bits.Window >> (64 - kRootBits)];
    if (entry & kSubTable) {
      entry = Entries[(entry & ~u32{kSubTable}) + ((bits.Window << kRootBits) >> (64 - SubBits))];
    }
    bits.Skip(entry & kLengthMask);
    return entry >> kSymbolShift;
  }
};

enum class TableState { Invalid, Empty, Ready };

// Builds the table of the canonical code with these lengths: codes are handed
// out in order of length, and in order of symbol within one length. Lengths
// that over- or under-fill the code space give Invalid, all zero gives Empty.
template <typename Table>
TableState BuildTable(Table& table, const u8* lengths) {
  u32 perLength[kMaxCodeLength + 1] = {};
  for (u32 s = 0; s < Table::kSymbolCount; s++) {
    perLength[lengths[s]]++;
  }
  u32 space = 0;
  u32 longest = 0;
  for (u32 length = 1; length <= kMaxCodeLength; length++) {
    space += perLength[length] << (kMaxCodeLength - length);
    if (perLength[length] != 0) {
      longest = length;
    }
  }
  if (space == 0) {
    table.Fill(kNoCode);
    return TableState::Empty;
  }
  if (space != 1u << kMaxCodeLength) {
    return TableState::Invalid;
  }

  perLength[0] = 0;
  u32 nextCode[kMaxCodeLength + 1];
  u32 code = 0;
  for (u32 length = 1; length <= kMaxCodeLength; length++) {
    code = (code + perLength[length - 1]) << 1;
    nextCode[length] = code;
  }
  constexpr u32 kRootBits = __builtin_ctz(Table::kRootEntries);
  const u32 subBits = longest > kRootBits ? longest - kRootBits : 0;
  if (subBits != 0) {
    table.Fill(0);  // roots without kSubTable get their second-level table on first use
  }
  table.SubBits = subBits;
  u32 nextSub = Table::kRootEntries;
  for (u32 s = 0; s < Table::kSymbolCount; s++) {
    const u32 length = lengths[s];
    if (length == 0) {
      continue;
    }
    code = nextCode[length]++;
    const u16 entry = static_cast<u16>(s << kSymbolShift | length);
    u32 first;
    u32 count;
    if (length <= kRootBits) {
      first = code << (kRootBits - length);
      count = 1u << (kRootBits - length);
    } else {
      const u32 root = code >> (length - kRootBits);
      if ((table.Entries[root] & kSubTable) == 0) {
        if (nextSub + (1u << subBits) > Table::kRootEntries + Table::kSubEntries) {
          return TableState::Invalid;
        }
        table.Entries[root] = static_cast<u16>(kSubTable | nextSub);
        nextSub += 1u << subBits;
      }
      const u32 low = code & ((1u << (length - kRootBits)) - 1);
      first = (table.Entries[root] & ~kSubTable) + (low << (longest - length));
      count = 1u << (longest - length);
    }
    for (u32 i = 0; i < count; i++) {
      table.Entries[first + i] = entry;
    }
  }
  return TableState::Ready;
}

using CharTable = DecodeTable<kCharCodes, 12>;
using LengthTable = DecodeTable<kLengthCodes, 10>;
using PositionTable = DecodeTable<kPositionCodes, 8>;

// A count of 0 gives a table of one symbol, coded in no bits, whose value
// follows in countBits bits. The value is not checked here: the position and
// length tables are checked where their symbols are used.
template <typename Table>
u32 ReadSingleSymbol(BitReader& bits, Table& table, u32 countBits) {
  const u32 symbol = bits.Get(countBits);
  table.Fill(static_cast<u16>((symbol & kSymbolMask) << kSymbolShift));
  return symbol;
}

// The lengths of the length code and of the position code: 3 bits each, and
// 7 or more as that many less four 1 bits ended by a 0 bit. After the entry
// at specialIndex a 2-bit count of zero lengths follows.
template <typename Table>
bool ReadShortLengths(BitReader& bits, Table& table, u32 countBits, u32 specialIndex) {
  const u32 count = bits.Get(countBits);
  if (count == 0) {
    ReadSingleSymbol(bits, table, countBits);
    return true;
  }
  if (count > Table::kSymbolCount) {
    return false;
  }
  u8 lengths[Table::kSymbolCount] = {};
  u32 i = 0;
  while (i < count) {
    bits.Refill();
    u32 length = bits.Peek(3);
    if (length < 7) {
      bits.Skip(3);
    } else {
      for (u64 rest = bits.Window << 3; rest >> 63; rest <<= 1) {
        if (++length > kMaxCodeLength) {
          return false;
        }
      }
      bits.Skip(length - 3);
    }
    lengths[i++] = static_cast<u8>(length);
    if (i == specialIndex) {
      const u32 zeros = bits.Get(2);
      if (zeros > Table::kSymbolCount - i) {
        return false;
      }
      i += zeros;
    }
  }
  return !bits.Overrun() && BuildTable(table, lengths) != TableState::Invalid;
}

// The char code lengths, coded with the length code: symbols 0, 1 and 2 are
// runs of zero lengths (one; 3 + a 4-bit count; 20 + a 9-bit count), a
// symbol k above them is the length k - 2. A run past the table's end is
// corrupt, and so is a table without codes, since every block decodes chars.
bool ReadCharLengths(BitReader& bits, CharTable& table, const LengthTable& lengthCode) {
  const u32 count = bits.Get(kCharCountBits);
  if (count == 0) {
    return ReadSingleSymbol(bits, table, kCharCountBits) < kCharCodes;
  }
  if (count > kCharCodes) {
    return false;
  }
  u8 lengths[kCharCodes] = {};
  u32 i = 0;
  while (i < count) {
    bits.Refill();
    const u32 symbol = lengthCode.Decode(bits);
    if (symbol >= kLengthCodes) {
      return false;
    }
    if (symbol > 2) {
      lengths[i++] = static_cast<u8>(symbol - 2);
      continue;
    }
    const u32 zeros = symbol == 0 ? 1 : symbol == 1 ? bits.Get(4) + 3 : bits.Get(kCharCountBits) + 20;
    if (zeros > kCharCodes - i) {
      return false;
    }
    i += zeros;
  }
  return !bits.Overrun() && BuildTable(table, lengths) == TableState::Ready;
}

struct Decoder {
  BitReader Bits;
  u32 BlockLeft;  // symbols left in the current block
  bool Corrupt;   // a symbol that cannot be decoded: stop at the bytes before it
  CharTable Chars;
  LengthTable Lengths;
  PositionTable Positions;
};

// A block: its symbol count, then the length code, the char code and the
// position code. A count of 0 is an empty block.
bool ReadBlockHeader(Decoder& d) {
  d.BlockLeft = d.Bits.Get(kBlockSizeBits);
  return ReadShortLengths(d.Bits, d.Lengths, kLengthCountBits, kLengthSpecialIndex) &&
         ReadCharLengths(d.Bits, d.Chars, d.Lengths) &&
         ReadShortLengths(d.Bits, d.Positions, kPositionCountBits, kNoSpecialIndex) &&
         !d.Bits.Overrun();
}

// Position slot s <= 1 is the position itself; a higher slot s is 2^(s-1)
// plus s-1 more bits. The copy starts position + 1 bytes back. The window
// must hold the slot's extra bits.
u32 ReadDistance(BitReader& bits, u32 slot) {
  if (slot <= 1) {
    return slot + 1;
  }
  return (1u << (slot - 1)) + bits.Get(slot - 1) + 1;
}

// Room the fast loop keeps before the end of the destination: three symbols
// (two literals and the longest match) plus the 16 bytes a copy may write
// past its end.
constexpr ptrdiff_t kFastOutputRoom = 2 + kMaxMatch + 16;
// Bytes left in the stream for two fast refills without a check.
constexpr ptrdiff_t kFastInputRoom = 16;

// Copies a match of length bytes from distance back, in whole 16- or 8-byte
// pieces where the distance allows, so up to 15 bytes past the match may be
// written: they are overwritten by the data that follows.
u8* CopyMatchFast(u8* out, u32 distance, u32 length) {
  const u8* from = out - distance;
  u8* const stop = out + length;
  if (distance >= 16) {
    do {
      memcpy(out, from, 16);
      out += 16;
      from += 16;
    } while (out < stop);
  } else if (distance >= 8) {
    do {
      memcpy(out, from, 8);
      out += 8;
      from += 8;
    } while (out < stop);
  } else if (distance == 1) {
    const u64 run = 0x0101010101010101ull * *from;
    do {
      memcpy(out, &run, 8);
      out += 8;
    } while (out < stop);
  } else {
    do {
      *out++ = *from++;
    } while (out < stop);
  }
  return stop;
}

// The symbols of the current block while the stream and the destination
// have room for the unchecked path: the window is topped up once per up to
// three symbols, with no bounds checks in between. Returns the new output
// position.
u8* DecodeFast(Decoder& d, u8* const start, u8* out, u8* const end) {
  BitReader bits = d.Bits;
  u32 blockLeft = d.BlockLeft;
  while (blockLeft >= 3 && bits.End - bits.Next >= kFastInputRoom && end - out >= kFastOutputRoom) {
    // 56 bits hold three char codes; a match after a literal gets one more
    // top-up for its position code (13 bits at most) and extra bits (12).
    bits.RefillFast();
    u32 symbol = d.Chars.Decode(bits);
    if (symbol < 256) {
      *out++ = static_cast<u8>(symbol);
      blockLeft--;
      symbol = d.Chars.Decode(bits);
      if (symbol < 256) {
        *out++ = static_cast<u8>(symbol);
        blockLeft--;
        symbol = d.Chars.Decode(bits);
        if (symbol < 256) {
          *out++ = static_cast<u8>(symbol);
          blockLeft--;
          continue;
        }
      }
      if (bits.Count < 32) {
        bits.RefillFast();
      }
    }
    blockLeft--;
    const u32 slot = d.Positions.Decode(bits);
    const u32 distance = slot < kPositionCodes ? ReadDistance(bits, slot) : 0;
    if (distance == 0 || distance > static_cast<size_t>(out - start)) {
      d.Corrupt = true;
      break;
    }
    out = CopyMatchFast(out, distance, symbol - kMatchLengthBias);
  }
  d.Bits = bits;
  d.BlockLeft = blockLeft;
  return out;
}

// Copies a match of length bytes from distance back and writes nothing past
// it: the checked path's copy. The distance must be 1 or more and reach no
// further back than the start of the destination, and length bytes must fit
// from out on. The match repeats the distance bytes before it, so a copy from
// the match's source of everything written so far plus the distance does not
// overlap its destination and keeps the period: the pieces double, from one
// distance up.
u8* CopyMatchExact(u8* out, u32 distance, u32 length) {
  const u8* const from = out - distance;
  // Runs of one byte (zero fill, erased flash) are the common long match.
  if (distance == 1) {
    memset(out, *from, length);
    return out + length;
  }
  for (u32 done = 0; done < length;) {
    const u32 piece = distance + done < length - done ? distance + done : length - done;
    memcpy(out + done, from, piece);
    done += piece;
  }
  return out + length;
}

// One symbol with every check, near the end of the stream or of the
// destination. A match that runs past the destination is cut at its end.
// A symbol that needs bits past the end of the stream is corrupt. Returns
// the new output position.
u8* DecodeOne(Decoder& d, u8* const start, u8* out, u8* const end) {
  BitReader& bits = d.Bits;
  bits.Refill();
  const u32 symbol = d.Chars.Decode(bits);
  if (symbol < 256) {
    if (bits.Overrun()) {
      d.Corrupt = true;
      return out;
    }
    *out++ = static_cast<u8>(symbol);
    d.BlockLeft--;
    return out;
  }
  const u32 slot = d.Positions.Decode(bits);
  const u32 distance = slot < kPositionCodes ? ReadDistance(bits, slot) : 0;
  if (distance == 0 || bits.Overrun() || distance > static_cast<size_t>(out - start)) {
    d.Corrupt = true;
    return out;
  }
  d.BlockLeft--;
  u32 length = symbol - kMatchLengthBias;
  if (length > static_cast<size_t>(end - out)) {
    length = static_cast<u32>(end - out);
  }
  return CopyMatchExact(out, distance, length);
}

}  // namespace

size_t EfiDecompressStream(std::span<u8> destination, std::span<const u8> stream) {
  Decoder d;
  d.Bits = BitReader{stream.data(), stream.data() + stream.size(), 0, 0, 0};
  d.BlockLeft = 0;
  d.Corrupt = false;
  u8* const start = destination.data();
  u8* const end = start + destination.size();
  u8* out = start;
  while (out < end && !d.Corrupt) {
    if (d.BlockLeft == 0) {
      d.Corrupt = !ReadBlockHeader(d);
      continue;
    }
    out = DecodeFast(d, start, out, end);
    if (out != end && d.BlockLeft != 0 && !d.Corrupt) {
      out = DecodeOne(d, start, out, end);
    }
  }
  return static_cast<size_t>(out - start);
}

// The header is read through the reader; the bit stream it bounds is then
// read only by the bit reader, which never leaves its span.
u32 EfiDecompress(std::span<u8> destination, std::span<const u8> source) {
  const ByteReader header(source);
  u32 sizeField = 0;
  u32 unpackedSize = 0;
  ByteReader stream;
  if (!header.ReadU32(0, &sizeField) || !header.ReadU32(4, &unpackedSize) || sizeField < kEfiCompressedHeaderSize ||
      !header.Sub(kEfiCompressedHeaderSize, sizeField - kEfiCompressedHeaderSize, &stream) ||
      unpackedSize > destination.size()) {
    return 0;
  }
  return static_cast<u32>(EfiDecompressStream(destination.first(unpackedSize),
                                              {stream.Data(), static_cast<size_t>(stream.Size())}));
}
