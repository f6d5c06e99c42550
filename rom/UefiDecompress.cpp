// The decompressor of the EFI 1.1 format (LZ77 with canonical Huffman
// blocks), with which the core's resource container unpacks its items.
#include "UefiDecompress.h"

#include <string.h>

#include "ByteReader.h"

namespace {

// The parameters of the EFI 1.1 form of the format.
constexpr u32 kCharCodes = 510;        // 256 literals, then match lengths 3 to 256
constexpr u32 kMatchLengthBias = 253;  // code c >= 256 copies c - 253 bytes
constexpr u32 kMaxMatch = 256;
constexpr u32 kPositionCodes = 14;  // position slots: 8 KiB window
constexpr u32 kLengthCodes = 19;    // the code that codes the char code lengths
constexpr u32 kCharCountBits = 9;
constexpr u32 kPositionCountBits = 4;
constexpr u32 kLengthCountBits = 5;
constexpr u32 kLengthSpecialIndex = 3;  // a 2-bit run of zero lengths follows this many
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
// they share. An entry carries everything its symbol decodes to, so that one
// lookup yields a whole symbol: the code length in bits 0-5 (so that it
// shifts the window as it stands), and above it what Kind makes of the
// symbol. An entry with Kind::kSubTable set holds the offset of its
// second-level table instead.
constexpr u32 kLengthMask = 63;
constexpr u32 kSymbolShift = 6;
constexpr u32 kSymbolMask = 0x1FF;
// Stands for a table whose lengths are all zero: no code at all. Kind turns
// it into an entry that is caught where its table's symbols are checked.
constexpr u32 kNoSymbol = kSymbolMask;

// Char and length codes: the symbol in bits 6-14. Symbols past a table's
// range are refused where they are used.
struct SymbolEntries {
  using Entry = u16;
  static constexpr Entry kSubTable = 0x8000;
  static constexpr Entry Make(u32 symbol, u32 length) { return static_cast<Entry>(symbol << kSymbolShift | length); }
};

// Position codes: the copy's distance less its extra bits in bits 16-31 and
// the count of extra bits in bits 8-12. Position slot s <= 1 is the position
// itself; a higher slot s is 2^(s-1) plus s-1 more bits; the copy starts
// position + 1 bytes back. A slot past the code's range gets distance 0,
// which the distance check refuses.
constexpr u32 kExtraShift = 8;
constexpr u32 kExtraMask = 0x1F;
constexpr u32 kBaseShift = 16;
constexpr u32 kMaxExtraBits = kPositionCodes - 2;
static_assert(kMaxExtraBits <= kExtraMask);
struct PositionEntries {
  using Entry = u32;
  static constexpr Entry kSubTable = 0x8000;
  static constexpr Entry Make(u32 slot, u32 length) {
    if (slot >= kPositionCodes) {
      return length;
    }
    if (slot <= 1) {
      return (slot + 1) << kBaseShift | length;
    }
    return ((1u << (slot - 1)) + 1) << kBaseShift | (slot - 1) << kExtraShift | length;
  }
};
// The sub-table mark must not collide with what an entry carries below the base.
static_assert(PositionEntries::kSubTable > (kExtraMask << kExtraShift | kLengthMask));

template <u32 kSymbols, u32 kRootBits, typename KindOfEntries>
struct DecodeTable {
  using Kind = KindOfEntries;
  using Entry = typename Kind::Entry;
  static constexpr Entry kSubTable = Kind::kSubTable;
  static constexpr u32 kSymbolCount = kSymbols;
  static constexpr u32 kRoot = kRootBits;
  // Only complete codes are built: none is longer than the symbols less one,
  // and every root entry with longer codes below it holds at least two.
  static constexpr u32 kLongest = kSymbols - 1 < kMaxCodeLength ? kSymbols - 1 : kMaxCodeLength;
  static constexpr u32 kRootEntries = 1u << kRootBits;
  static constexpr u32 kSubEntries = kLongest > kRootBits ? (kSymbols / 2) << (kLongest - kRootBits) : 0;
  static_assert(kRootEntries + kSubEntries <= kSubTable);

  Entry Entries[kRootEntries + kSubEntries];
  u32 SubBits = 0;

  void Fill(Entry entry) {
    for (u32 i = 0; i < kRootEntries; i++) {
      Entries[i] = entry;
    }
    SubBits = 0;
  }

  // The root entry of the code at the top of the window, which must hold
  // kRootBits bits: the fast loop looks it up before the symbol in front of
  // it has been used.
  Entry Root(u64 window) const { return Entries[window >> (64 - kRootBits)]; }

  // The entry of the code whose root entry that is; the window must hold
  // kMaxCodeLength bits.
  Entry Resolve(Entry root, u64 window) const {
    if (root & kSubTable) [[unlikely]] {
      return Entries[(root & ~kSubTable) + ((window << kRootBits) >> (64 - SubBits))];
    }
    return root;
  }

  // The window must hold kMaxCodeLength bits.
  Entry Decode(BitReader& bits) const {
    const Entry entry = Resolve(Root(bits.Window), bits.Window);
    bits.Skip(entry & kLengthMask);
    return entry;
  }
};

// Writes count copies of entry from to on. A code of length L covers a run
// of 2^(root bits - L) entries, and table building is a fair part of the
// decoding of a block: runs of 8 bytes or more go in 8-byte stores. count
// is a power of two.
template <typename Entry>
void FillRun(Entry* to, u32 count, Entry entry) {
  constexpr u32 kPerWord = sizeof(u64) / sizeof(Entry);
  if (count < kPerWord) {
    for (u32 i = 0; i < count; i++) {
      to[i] = entry;
    }
    return;
  }
  const u64 word = static_cast<u64>(entry) * (~0ull / ((1ull << (8 * sizeof(Entry))) - 1));
  for (u32 i = 0; i < count; i += kPerWord) {
    memcpy(to + i, &word, sizeof(word));
  }
}

enum class TableState { Invalid, Empty, Ready };

// Builds the table of the canonical code with these lengths: codes are handed
// out in order of length, and in order of symbol within one length. Lengths
// that over- or under-fill the code space give Invalid, all zero gives Empty.
//
// The symbols are taken in the order of their codes, so that the codes of
// one length fill adjacent runs of one size (a loop the branch predictor
// learns, where symbol order jumps between run sizes), and the codes longer
// than the root meet their root entries in increasing order: each root gets
// its second-level table when its first code comes, without clearing the
// root table first.
template <typename Table>
TableState BuildTable(Table& table, const u8* lengths) {
  using Entry = typename Table::Entry;
  constexpr auto make = Table::Kind::Make;
  constexpr u32 kSymbols = Table::kSymbolCount;
  u32 perLength[kMaxCodeLength + 1] = {};
  for (u32 s = 0; s < kSymbols; s++) {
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
    table.Fill(make(kNoSymbol, 0));
    return TableState::Empty;
  }
  if (space != 1u << kMaxCodeLength) {
    return TableState::Invalid;
  }

  // The symbols sorted by length, then by symbol; those of length 0 last.
  u32 offset[kMaxCodeLength + 1];
  u32 next = 0;
  for (u32 length = 1; length <= kMaxCodeLength; length++) {
    offset[length] = next;
    next += perLength[length];
  }
  offset[0] = next;
  u16 sorted[kSymbols];
  for (u32 s = 0; s < kSymbols; s++) {
    sorted[offset[lengths[s]]++] = static_cast<u16>(s);
  }

  constexpr u32 kRootBits = Table::kRoot;
  const u32 shortest = longest < kRootBits ? longest : kRootBits;
  u32 i = 0;
  u32 first = 0;
  for (u32 length = 1; length <= shortest; length++) {
    const u32 count = 1u << (kRootBits - length);
    for (u32 n = perLength[length]; n != 0; n--) {
      FillRun(table.Entries + first, count, make(sorted[i++], length));
      first += count;
    }
  }
  const u32 subBits = longest > kRootBits ? longest - kRootBits : 0;
  table.SubBits = subBits;
  if (subBits == 0) {
    return TableState::Ready;
  }
  // The rest of the code space, in units of the longest code: each root
  // entry from first on covers 2^subBits of them, and a code of length L
  // covers 2^(longest - L).
  u32 code = first << subBits;
  u32 root = Table::kRootEntries;  // no root yet: every root lies below
  u32 sub = 0;
  u32 nextSub = Table::kRootEntries;
  for (u32 length = kRootBits + 1; length <= longest; length++) {
    const u32 count = 1u << (longest - length);
    for (u32 n = perLength[length]; n != 0; n--) {
      if (code >> subBits != root) {
        if (nextSub + (1u << subBits) > Table::kRootEntries + Table::kSubEntries) {
          return TableState::Invalid;
        }
        root = code >> subBits;
        sub = nextSub;
        table.Entries[root] = static_cast<Entry>(Table::kSubTable | sub);
        nextSub += 1u << subBits;
      }
      FillRun(table.Entries + sub + (code & ((1u << subBits) - 1)), count, make(sorted[i++], length));
      code += count;
    }
  }
  return TableState::Ready;
}

using CharTable = DecodeTable<kCharCodes, 12, SymbolEntries>;
using LengthTable = DecodeTable<kLengthCodes, 10, SymbolEntries>;
using PositionTable = DecodeTable<kPositionCodes, 8, PositionEntries>;

// A count of 0 gives a table of one symbol, coded in no bits, whose value
// follows in countBits bits. The value is not checked here: the position and
// length tables are checked where their symbols are used.
template <typename Table>
u32 ReadSingleSymbol(BitReader& bits, Table& table, u32 countBits) {
  const u32 symbol = bits.Get(countBits);
  table.Fill(Table::Kind::Make(symbol & kSymbolMask, 0));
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
    const u32 symbol = lengthCode.Decode(bits) >> kSymbolShift;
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
         ReadShortLengths(d.Bits, d.Positions, kPositionCountBits, kNoSpecialIndex) && !d.Bits.Overrun();
}

// The distance of the position entry just decoded: its base plus the extra
// bits that follow the code, which the window must hold. 0 for a slot out
// of range.
u32 TakeDistance(BitReader& bits, u32 entry) {
  const u32 extra = entry >> kExtraShift & kExtraMask;
  // Two shifts, so that no extra bits shift by 64.
  const u32 distance = (entry >> kBaseShift) + static_cast<u32>(bits.Window >> (63 - extra) >> 1);
  bits.Skip(extra);
  return distance;
}

// A match is no farther back than what was written: an unsigned distance
// less one covers distance 0 with the same compare.
bool DistanceFits(u32 distance, const u8* start, const u8* out) {
  return static_cast<size_t>(distance) - 1 < static_cast<size_t>(out - start);
}

// Room the fast loop keeps before the end of the destination: two literals
// or the longest match, plus the 31 bytes a copy may write past its end.
constexpr ptrdiff_t kFastOutputRoom = kMaxMatch + 32;
// Bytes left in the stream for the one refill that ends an iteration.
constexpr ptrdiff_t kFastInputRoom = 8;
// After a refill the window holds at least 56 bits. An iteration takes at
// most a char code, a position code and its extra bits, and the next root
// entry is looked up before the refill that follows: its bits must still be
// in the window.
constexpr u32 kCharRootBits = CharTable::kRoot;
static_assert(CharTable::kLongest + PositionTable::kLongest + kMaxExtraBits + kCharRootBits <= 56);
static_assert(CharTable::kLongest + 2 * kCharRootBits <= 56);

// Copies a match of length bytes from distance back, in whole 16- or 8-byte
// pieces where the distance allows, so up to 31 bytes past the match may be
// written: they are overwritten by the data that follows. Past its first
// 8 bytes, a match of a shorter distance is copied from the nearest multiple
// of the distance that is 8 or more, which repeats the same bytes, once that
// far back lies in the destination.
u8* CopyMatchFast(u8* const start, u8* out, u32 distance, u32 length) {
  const u8* from = out - distance;
  u8* const stop = out + length;
  if (distance >= 16) {
    // Most matches are short: their first 32 bytes go without a loop whose
    // end is hard to predict.
    memcpy(out, from, 16);
    memcpy(out + 16, from + 16, 16);
    out += 32;
    from += 32;
    while (out < stop) {
      memcpy(out, from, 16);
      out += 16;
      from += 16;
    }
    return stop;
  }
  if (distance >= 8) {
    memcpy(out, from, 8);
    memcpy(out + 8, from + 8, 8);
    out += 16;
    from += 16;
    while (out < stop) {
      memcpy(out, from, 8);
      out += 8;
      from += 8;
    }
    return stop;
  }
  if (distance == 1) {
    const u64 run = 0x0101010101010101ull * *from;
    do {
      memcpy(out, &run, 8);
      out += 8;
    } while (out < stop);
    return stop;
  }
  u32 period = distance;
  while (period < 8) {
    period += distance;
  }
  if (period > static_cast<size_t>(out - start)) {
    do {
      *out++ = *from++;
    } while (out < stop);
    return stop;
  }
  // The first 8 bytes one by one from the distance, so that each repeats one
  // written before it; the rest from the period in 8-byte pieces.
  for (u32 i = 0; i < 8; i++) {
    out[i] = from[i];
  }
  out += 8;
  from = out - period;
  while (out < stop) {
    memcpy(out, from, 8);
    out += 8;
    from += 8;
  }
  return stop;
}

// The symbols of the current block while the stream and the destination
// have room for the unchecked path: one branchless refill per iteration of
// up to two literals or one match, no bounds checks in between, and each
// char code's root entry looked up before the symbol in front of it is
// stored or copied. Returns the new output position.
u8* DecodeFast(Decoder& d, u8* const start, u8* out, u8* const end) {
  BitReader bits = d.Bits;
  u32 blockLeft = d.BlockLeft;
  // Room for the refill here and the one that ends the first iteration.
  if (blockLeft == 0 || bits.End - bits.Next < 2 * kFastInputRoom || end - out < kFastOutputRoom) {
    return out;
  }
  const CharTable& chars = d.Chars;
  const PositionTable& positions = d.Positions;
  bits.RefillFast();
  u32 root = chars.Root(bits.Window);
  do {
    u32 entry = chars.Resolve(static_cast<u16>(root), bits.Window);
    bits.Skip(entry & kLengthMask);
    blockLeft--;
    u32 symbol = entry >> kSymbolShift;
    if (symbol < 256) {
      *out++ = static_cast<u8>(symbol);
      root = chars.Root(bits.Window);
      // A second literal whose code the root holds, in the same refill.
      if (root < (256u << kSymbolShift) && blockLeft != 0) {
        bits.Skip(root & kLengthMask);
        blockLeft--;
        *out++ = static_cast<u8>(root >> kSymbolShift);
        root = chars.Root(bits.Window);
      }
      bits.RefillFast();
      continue;
    }
    const u32 position = positions.Decode(bits);
    const u32 distance = TakeDistance(bits, position);
    root = chars.Root(bits.Window);
    bits.RefillFast();
    if (!DistanceFits(distance, start, out)) {
      d.Corrupt = true;
      break;
    }
    out = CopyMatchFast(start, out, distance, symbol - kMatchLengthBias);
  } while (blockLeft != 0 && bits.End - bits.Next >= kFastInputRoom && end - out >= kFastOutputRoom);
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
  const u32 symbol = d.Chars.Decode(bits) >> kSymbolShift;
  if (symbol < 256) {
    if (bits.Overrun()) {
      d.Corrupt = true;
      return out;
    }
    *out++ = static_cast<u8>(symbol);
    d.BlockLeft--;
    return out;
  }
  const u32 distance = TakeDistance(bits, d.Positions.Decode(bits));
  if (bits.Overrun() || !DistanceFits(distance, start, out)) {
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
  return static_cast<u32>(
      EfiDecompressStream(destination.first(unpackedSize), {stream.Data(), static_cast<size_t>(stream.Size())}));
}
