/*
 * Decodes the EFI 1.1 bit stream into a fixed-size destination. Each block opens with a 16-bit
 * symbol count and three sets of code lengths (the length code's, the char code's and the position
 * code's), which MakeTable turns into lookup tables with trees for longer codes. Char symbols
 * below 256 are literal bytes; the others are matches copied from earlier output at a distance
 * read with the position code. All state sits in one static Classic that is reset on each call, so
 * concurrent calls would share it. Every peek at BitBuf's top bits must be followed by FillBuf of
 * the code's length to consume it.
 */
#include "ClassicEfiDecoder.h"

#include <cstring>

namespace {

// 256 literals plus 254 match lengths: symbol - 253 gives 3 for symbol 256 and 256 for symbol 509.
constexpr uint32_t kCharCodes = 510;
constexpr uint32_t kPositionCodes = 14;
constexpr uint32_t kLengthCodes = 19;
constexpr uint32_t kMaxSymbols = kCharCodes;
constexpr uint32_t kCharTableBits = 12;
constexpr uint32_t kShortTableBits = 8;

struct Classic {
  const uint8_t* In;
  size_t InLeft;
  uint32_t BitBuf = 0;  // the next 32 bits, from the top
  uint32_t SubBitBuf = 0;
  uint32_t BitCount = 0;  // bits of SubBitBuf not yet in BitBuf
  bool Bad = false;

  uint8_t CharLength[kCharCodes];
  uint8_t ShortLength[kLengthCodes];  // the length code's, then the position code's
  uint16_t CharTable[1u << kCharTableBits];
  uint16_t ShortTable[1u << kShortTableBits];
  uint16_t Left[2 * kMaxSymbols];
  uint16_t Right[2 * kMaxSymbols];
  uint8_t PositionLength[kLengthCodes];
  uint16_t PositionTable[1u << kShortTableBits];

  // Shifts n bits out and refills from SubBitBuf a byte at a time; past the end of the input it
  // feeds zero bytes, so a short stream decodes as zero bits instead of reading past In. The n >=
  // 32 tests avoid a 32-bit shift, which is undefined, on the first FillBuf(32).
  void FillBuf(uint32_t n) {
    BitBuf = n >= 32 ? 0 : BitBuf << n;
    while (n > BitCount) {
      n -= BitCount;
      BitBuf |= n >= 32 ? 0 : SubBitBuf << n;
      if (InLeft > 0) {
        InLeft--;
        SubBitBuf = *In++;
      } else {
        SubBitBuf = 0;
      }
      BitCount = 8;
    }
    BitCount -= n;
    BitBuf |= SubBitBuf >> BitCount;
  }

  uint32_t GetBits(uint32_t n) {
    const uint32_t value = n == 0 ? 0 : BitBuf >> (32 - n);
    FillBuf(n);
    return value;
  }

  // Table of tableBits bits over the canonical code; codes longer than that
  // hang in a tree of Left/Right nodes numbered from the symbol count up.
  bool MakeTable(uint32_t symbols, const uint8_t* lengths, uint32_t tableBits, uint16_t* table) {
    // count[i] holds the codes of length i, and start[i] is the first code of length i
    // left-justified in 16 bits; start[17] must be exactly 1 << 16, so an incomplete or
    // oversubscribed length set is rejected.
    uint32_t count[17] = {};
    for (uint32_t i = 0; i < symbols; i++) {
      if (lengths[i] > 16) {
        return false;
      }
      count[lengths[i]]++;
    }
    uint32_t start[18] = {};
    for (uint32_t i = 1; i <= 16; i++) {
      start[i + 1] = start[i] + (count[i] << (16 - i));
    }
    if (start[17] != 1u << 16) {
      return false;
    }
    // Short lengths are rescaled to table-index units: with tableBits 8, a length-3 code fills 1
    // << 5 = 32 entries.
    const uint32_t justify = 16 - tableBits;
    uint32_t weight[17] = {};
    for (uint32_t i = 1; i <= tableBits; i++) {
      start[i] >>= justify;
      weight[i] = 1u << (tableBits - i);
    }
    for (uint32_t i = tableBits + 1; i <= 16; i++) {
      weight[i] = 1u << (16 - i);
    }
    // Entries that roots of longer codes will use are cleared, because 0 there means no node yet;
    // nodes are numbered from symbols up, so they never collide with 0.
    const uint32_t first = start[tableBits + 1] >> justify;
    for (uint32_t i = first; i < (1u << tableBits); i++) {
      table[i] = 0;
    }
    uint32_t avail = symbols;
    // Selects the code bit just below the table bits; code shifts left by one per tree level.
    const uint32_t mask = 1u << (15 - tableBits);
    for (uint32_t symbol = 0; symbol < symbols; symbol++) {
      const uint32_t length = lengths[symbol];
      if (length == 0) {
        continue;
      }
      const uint32_t next = start[length] + weight[length];
      if (length <= tableBits) {
        for (uint32_t i = start[length]; i < next; i++) {
          table[i] = static_cast<uint16_t>(symbol);
        }
      } else {
        uint32_t code = start[length];
        uint16_t* node = &table[code >> justify];
        for (uint32_t i = length - tableBits; i > 0; i--) {
          if (*node == 0) {
            // The node cap keeps Left and Right inside their 2 * kMaxSymbols entries.
            if (avail >= 2 * kMaxSymbols) {
              return false;
            }
            Left[avail] = Right[avail] = 0;
            *node = static_cast<uint16_t>(avail++);
          }
          node = (code & mask) ? &Right[*node] : &Left[*node];
          code <<= 1;
        }
        *node = static_cast<uint16_t>(symbol);
      }
      start[length] = next;
    }
    return true;
  }

  bool ReadShortLengths(uint32_t symbols, uint32_t countBits, uint32_t special, uint8_t* lengths, uint16_t* table) {
    const uint32_t count = GetBits(countBits);
    // A count of 0 means one symbol only: every entry maps to it and all lengths are 0, so
    // decoding it consumes no bits.
    if (count == 0) {
      const uint32_t symbol = GetBits(countBits);
      for (uint32_t i = 0; i < (1u << kShortTableBits); i++) {
        table[i] = static_cast<uint16_t>(symbol);
      }
      memset(lengths, 0, symbols);
      return symbol < symbols;
    }
    if (count > symbols) {
      return false;
    }
    uint32_t i = 0;
    while (i < count) {
      // A 3-bit length, where 7 is extended by unary 1 bits: 111 1 0 gives 8 and consumes 5 bits,
      // which is length - 3.
      uint32_t length = BitBuf >> 29;
      if (length == 7) {
        uint32_t mask = 1u << 28;
        while (mask & BitBuf) {
          mask >>= 1;
          length++;
        }
      }
      FillBuf(length < 7 ? 3 : length - 3);
      lengths[i++] = static_cast<uint8_t>(length);
      // After the special-th length, a 2-bit count of zero lengths follows; special 0 never
      // matches because i is at least 1 here.
      if (i == special) {
        const uint32_t zeros = GetBits(2);
        for (uint32_t z = 0; z < zeros && i < symbols; z++) {
          lengths[i++] = 0;
        }
      }
    }
    while (i < symbols) {
      lengths[i++] = 0;
    }
    return MakeTable(symbols, lengths, kShortTableBits, table);
  }

  // Values at or above symbols are tree nodes, followed one BitBuf bit at a time below the table
  // bits; running out of bits returns symbols, which callers treat as corrupt.
  uint32_t Walk(uint32_t symbol, uint32_t symbols, uint32_t tableBits) {
    uint32_t mask = 1u << (31 - tableBits);
    while (symbol >= symbols) {
      symbol = (BitBuf & mask) ? Right[symbol] : Left[symbol];
      mask >>= 1;
      if (mask == 0) {
        return symbols;
      }
    }
    return symbol;
  }

  bool ReadCharLengths() {
    const uint32_t count = GetBits(9);
    if (count == 0) {
      const uint32_t symbol = GetBits(9);
      memset(CharLength, 0, sizeof(CharLength));
      for (uint32_t i = 0; i < (1u << kCharTableBits); i++) {
        CharTable[i] = static_cast<uint16_t>(symbol);
      }
      return symbol < kCharCodes;
    }
    if (count > kCharCodes) {
      return false;
    }
    uint32_t i = 0;
    while (i < count) {
      uint32_t symbol = Walk(ShortTable[BitBuf >> (32 - kShortTableBits)], kLengthCodes, kShortTableBits);
      if (symbol >= kLengthCodes) {
        return false;
      }
      FillBuf(ShortLength[symbol]);
      // Symbols 0–2 are zero runs: 0 gives one zero, 1 gives 3–18 zeros (4 bits) and 2 gives
      // 20–531 zeros (9 bits); any other symbol is length symbol - 2.
      if (symbol <= 2) {
        uint32_t zeros = symbol == 0 ? 1 : symbol == 1 ? GetBits(4) + 3 : GetBits(9) + 20;
        while (zeros-- > 0 && i < kCharCodes) {
          CharLength[i++] = 0;
        }
      } else {
        CharLength[i++] = static_cast<uint8_t>(symbol - 2);
      }
    }
    while (i < kCharCodes) {
      CharLength[i++] = 0;
    }
    return MakeTable(kCharCodes, CharLength, kCharTableBits, CharTable);
  }
};

}  // namespace

size_t ClassicEfiDecompress(std::span<uint8_t> destination, std::span<const uint8_t> stream) {
  // Keeps the large tables off the stack.
  static Classic c;  // as the reference keeps its state in one scratch buffer
  c = Classic{};
  c.In = stream.data();
  c.InLeft = stream.size();
  c.FillBuf(32);
  uint8_t* const out = destination.data();
  const size_t size = destination.size();
  size_t done = 0;
  uint32_t blockLeft = 0;
  while (done < size) {
    if (blockLeft == 0) {
      blockLeft = c.GetBits(16);
      // The char lengths are read through the length code, so the length code must be built first.
      if (!c.ReadShortLengths(kLengthCodes, 5, 3, c.ShortLength, c.ShortTable) || !c.ReadCharLengths() ||
          !c.ReadShortLengths(kPositionCodes, 4, 0, c.PositionLength, c.PositionTable)) {
        return done;
      }
      continue;
    }
    blockLeft--;
    const uint32_t symbol = c.Walk(c.CharTable[c.BitBuf >> (32 - kCharTableBits)], kCharCodes, kCharTableBits);
    if (symbol >= kCharCodes) {
      return done;
    }
    c.FillBuf(c.CharLength[symbol]);
    if (symbol < 256) {
      out[done++] = static_cast<uint8_t>(symbol);
      continue;
    }
    const uint32_t slot = c.Walk(c.PositionTable[c.BitBuf >> (32 - kShortTableBits)], kPositionCodes, kShortTableBits);
    if (slot >= kPositionCodes) {
      return done;
    }
    c.FillBuf(c.PositionLength[slot]);
    // Slots 0 and 1 are the distance itself; a slot s ≥ 2 gives 2^(s-1) plus s-1 extra bits, so
    // slot 3 gives 4–7.
    const uint32_t position = slot <= 1 ? slot : (1u << (slot - 1)) + c.GetBits(slot - 1);
    // A match that would start before the first output byte ends decoding.
    if (position >= done) {
      return done;
    }
    size_t from = done - position - 1;
    // Copies byte by byte so an overlapping match repeats its bytes: position 0 repeats the last
    // byte. It stops at the end of the destination.
    for (uint32_t left = symbol - 253; left > 0 && done < size; left--) {
      out[done++] = out[from++];
    }
  }
  return done;
}
