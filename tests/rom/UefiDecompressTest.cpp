// The EFI 1.1 decoder against reference streams of the standard compressor
// (their header's size word excludes the 8 header bytes) and against small
// streams written bit by bit for the corrupt cases the compressor never
// makes. Every destination is allocated at its exact size, so a write past it
// shows under AddressSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Sha256.h"
#include "TempTree.h"
#include "UefiDecompress.h"

namespace KIV_TEST_FILE {

using Bytes = std::vector<u8>;

const std::string kFixtureDir = std::string(KIV_FIXTURE_DIR) + "/efi-compress/";

// Every compressed fixture holds at least its header: empty means missing.
Bytes ReadFixture(const std::string& name) {
  const std::string text = ReadFileText(kFixtureDir + name);
  EXPECT_FALSE(text.empty()) << "missing fixture " << kFixtureDir + name;
  return Bytes(text.begin(), text.end());
}

u32 Le32(const Bytes& bytes, size_t offset) {
  u32 value;
  memcpy(&value, bytes.data() + offset, 4);
  return value;
}

void PutLe32(Bytes& bytes, size_t offset, u32 value) {
  ASSERT_GE(bytes.size(), offset + 4);
  for (size_t i = 0; i < 4; i++) {
    bytes[offset + i] = static_cast<u8>(value >> (8 * i));
  }
}

// Decodes a stream with the standard header: the bit stream is the size word
// long. A size word past the end of the file is refused as the container
// refuses it: nothing decoded.
Bytes DecodeStandard(const Bytes& file, size_t* result) {
  *result = 0;
  if (file.size() < kEfiCompressedHeaderSize || Le32(file, 0) > file.size() - kEfiCompressedHeaderSize) {
    return {};
  }
  Bytes out(Le32(file, 4));
  *result = EfiDecompressStream(out, std::span<const u8>(file).subspan(kEfiCompressedHeaderSize, Le32(file, 0)));
  return out;
}

// The same stream as the container stores it: the size word counts the header.
Bytes AsContainerItem(Bytes file) {
  PutLe32(file, 0, Le32(file, 0) + kEfiCompressedHeaderSize);
  return file;
}

struct ManifestRow {
  std::string File;
  std::string Kind;
  u32 Size = 0;
  std::string Sha256;
};

std::vector<ManifestRow> ReadManifest() {
  std::vector<ManifestRow> rows;
  std::ifstream manifest(kFixtureDir + "MANIFEST.tsv");
  std::string line;
  while (std::getline(manifest, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream fields(line);
    ManifestRow row;
    std::string size;
    std::getline(fields, row.File, '\t');
    std::getline(fields, row.Kind, '\t');
    std::getline(fields, size, '\t');
    std::getline(fields, row.Sha256, '\t');
    row.Size = static_cast<u32>(std::stoul(size));
    rows.push_back(row);
  }
  return rows;
}

// The digests of the decompression benchmark's inputs, kept here as well as
// in the shared manifest: the benchmark's rates only mean something for the
// data they were measured on.
constexpr struct {
  const char* File;
  const char* Sha256;
} kBenchmarkDigests[] = {
    {"mixed-16m.efi", "d9b76aacc6b843772690a61ac319774c12a1fc190981526eebf42d6f33e682c3"},
    {"ovmf-2m.efi", "7b456907dd0786d415999e801a1ac4637b8ed4d7cf5378cfc6edbe5e574dd773"},
    {"elf-zstd.efi", "cee5aaa2d86c0bf168fc57b759439f5900f2a3b55a9250271c473a7b08e3d3e3"},
};

TEST(EfiDecompress, EveryReferenceStreamDecodesToItsDigest) {
  const std::vector<ManifestRow> rows = ReadManifest();
  size_t good = 0;
  size_t benchmarked = 0;
  for (const ManifestRow& row : rows) {
    if (row.Kind != "good") {
      continue;
    }
    good++;
    SCOPED_TRACE(row.File);
    const Bytes file = ReadFixture(row.File);
    ASSERT_GE(file.size(), kEfiCompressedHeaderSize);
    ASSERT_EQ(Le32(file, 4), row.Size);

    size_t result;
    const Bytes out = DecodeStandard(file, &result);
    EXPECT_EQ(result, row.Size);
    const std::string digest = kivtest::Sha256Hex(out);
    EXPECT_EQ(digest, row.Sha256);
    for (const auto& pinned : kBenchmarkDigests) {
      if (row.File == pinned.File) {
        benchmarked++;
        EXPECT_EQ(digest, pinned.Sha256);
      }
    }

    // The compressor counts one zero byte past the last bit; a stream
    // without it decodes all the same.
    if (file.back() == 0 && Le32(file, 0) > 0) {
      Bytes shorter(row.Size);
      const std::span<const u8> stream(file.data() + kEfiCompressedHeaderSize, Le32(file, 0) - 1);
      EXPECT_EQ(EfiDecompressStream(shorter, stream), row.Size);
      EXPECT_EQ(shorter, out);
    }

    // In the container's form, into a buffer of the unpacked size plus
    // 32 KiB as the container allocates it: the slack stays untouched.
    Bytes padded(row.Size + 0x8000, 0xA5);
    EXPECT_EQ(EfiDecompress(padded, AsContainerItem(file)), row.Size);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), padded.begin()));
    EXPECT_EQ(std::count(padded.begin() + row.Size, padded.end(), 0xA5), 0x8000);

    // A standard header handed over as a container item loses the last 8
    // bytes of its stream and comes out short.
    if (row.Size > 0) {
      Bytes plain(row.Size);
      EXPECT_LT(EfiDecompress(plain, file), row.Size);
    }
  }
  EXPECT_EQ(good, 9u) << "the manifest lists the nine good streams";
  EXPECT_EQ(benchmarked, std::size(kBenchmarkDigests)) << "the manifest lists the benchmark's streams";
}

// The pieces a digest file lists, as "piece <offset> <length> <sha256>".
struct Piece {
  size_t Offset;
  size_t Length;
  std::string Sha256;
};

std::vector<Piece> ReadPieces(const std::string& name) {
  std::vector<Piece> pieces;
  std::ifstream digests(kFixtureDir + name);
  std::string key;
  while (digests >> key) {
    if (key == "piece") {
      Piece piece;
      digests >> piece.Offset >> piece.Length >> piece.Sha256;
      pieces.push_back(piece);
    } else {
      digests.ignore(1 << 20, '\n');
    }
  }
  return pieces;
}

// 20000 bytes come out as 8192, 8192 and 3616: the cuts fall inside Huffman
// blocks and matches. A destination that ends at a cut gets exactly the data
// before it.
TEST(EfiDecompress, PiecesOfEightKibibytes) {
  const Bytes file = ReadFixture("random-20000.efi");
  const std::vector<Piece> pieces = ReadPieces("random-20000.sha256");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[1].Offset, 8192u);
  EXPECT_EQ(pieces[2].Offset, 16384u);
  EXPECT_EQ(pieces[2].Length, 3616u);
  const std::span<const u8> stream(file.data() + kEfiCompressedHeaderSize, Le32(file, 0));
  for (size_t cut = 1; cut <= pieces.size(); cut++) {
    const size_t size = pieces[cut - 1].Offset + pieces[cut - 1].Length;
    SCOPED_TRACE(size);
    Bytes out(size);
    ASSERT_EQ(EfiDecompressStream(out, stream), size);
    for (size_t i = 0; i < cut; i++) {
      EXPECT_EQ(kivtest::Sha256Hex(std::span<const u8>(out).subspan(pieces[i].Offset, pieces[i].Length)),
                pieces[i].Sha256);
    }
  }
}

// Corrupt variants of window-8k: each stops short (or is refused) without a
// read or write outside its buffers, and what it returns is the sound prefix.
TEST(EfiDecompress, CorruptReferenceStreamsStopShort) {
  size_t goodResult;
  const Bytes good = DecodeStandard(ReadFixture("window-8k.efi"), &goodResult);
  ASSERT_EQ(goodResult, 208127u);
  struct Case {
    const char* File;
    size_t Result;
  };
  for (const Case& c : {
           // The input runs out in the middle of block 2.
           Case{"truncated.bad.efi", 87907},
           // Block 0's char code lengths over-fill the code space.
           Case{"clen-bitflip.bad.efi", 0},
           // The stream holds 65536 bytes less than its header says.
           Case{"origsize-too-large.bad.efi", 208127},
           // Size words that reach past the end of the file.
           Case{"compsize-past-end.bad.efi", 0},
           Case{"truncated-file.bad.efi", 0},
       }) {
    SCOPED_TRACE(c.File);
    const Bytes file = ReadFixture(c.File);
    size_t result;
    const Bytes out = DecodeStandard(file, &result);
    EXPECT_EQ(result, c.Result);
    EXPECT_LT(result, Le32(file, 4));
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<ptrdiff_t>(result), good.begin()));

    Bytes item(Le32(file, 4));
    EXPECT_EQ(EfiDecompress(item, AsContainerItem(file)), c.Result);
  }
}

// Writes a bit stream most significant bit first.
class BitWriter {
 public:
  BitWriter& Put(u32 bits, u32 value) {
    for (u32 i = bits; i-- > 0;) {
      if (used_ % 8 == 0) {
        bytes_.push_back(0);
      }
      if ((value >> i) & 1) {
        bytes_.back() |= static_cast<u8>(0x80 >> (used_ % 8));
      }
      used_++;
    }
    return *this;
  }
  // A block header whose three codes have one symbol each, coded in no bits.
  BitWriter& SingleSymbolBlock(u32 symbols, u32 charSymbol, u32 positionSlot) {
    return Put(16, symbols).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, charSymbol).Put(4, 0).Put(4, positionSlot);
  }
  const Bytes& Stream() const { return bytes_; }

 private:
  Bytes bytes_;
  u32 used_ = 0;
};

TEST(EfiDecompress, WrittenStreams) {
  // A length code of two symbols, 0 and 2, one bit each: "0" is one zero
  // char length, "1" is 20 + a 9-bit count of them.
  auto twoSymbolLengthCode = [](BitWriter& w) -> BitWriter& {
    return w.Put(5, 3).Put(3, 1).Put(3, 0).Put(3, 1).Put(2, 0);
  };
  struct Case {
    const char* Name;
    BitWriter Stream;
    u32 Size;
    Bytes Expected;
  };
  BitWriter runPastEnd;
  twoSymbolLengthCode(runPastEnd.Put(16, 1)).Put(9, 510).Put(1, 1).Put(9, 511);
  BitWriter longLength;
  longLength.Put(16, 1).Put(5, 1).Put(3, 7).Put(10, 0x3FF).Put(1, 0);
  BitWriter halfCode;
  halfCode.Put(16, 1).Put(5, 1).Put(3, 1);
  const Case cases[] = {
      {"literals, then a match across the block boundary",
       BitWriter().SingleSymbolBlock(3, 'A', 0).SingleSymbolBlock(1, 256 + 2, 1), 8, Bytes(8, 'A')},
      {"longest match at distance 1", BitWriter().SingleSymbolBlock(1, 'z', 0).SingleSymbolBlock(1, 509, 0), 257,
       Bytes(257, 'z')},
      {"a match past the destination is cut at its end",
       BitWriter().SingleSymbolBlock(1, 'q', 0).SingleSymbolBlock(1, 509, 0), 100, Bytes(100, 'q')},
      {"an empty block is skipped", BitWriter().SingleSymbolBlock(0, 'x', 0).SingleSymbolBlock(2, 'y', 0), 2,
       Bytes(2, 'y')},
      {"nothing to unpack reads nothing", BitWriter(), 0, {}},
      {"a copy from before the start", BitWriter().SingleSymbolBlock(4, 'A', 0).SingleSymbolBlock(1, 256, 3).Put(2, 3),
       8, Bytes(4, 'A')},
      {"a copy from the first byte", BitWriter().SingleSymbolBlock(4, 'B', 0).SingleSymbolBlock(1, 256, 2).Put(1, 1), 7,
       Bytes(7, 'B')},
      {"position slot 14 of 14", BitWriter().SingleSymbolBlock(1, 'A', 0).SingleSymbolBlock(1, 256, 14), 5,
       Bytes(1, 'A')},
      {"a char symbol past 509", BitWriter().SingleSymbolBlock(1, 510, 0), 1, {}},
      {"20 length-code lengths of 19", BitWriter().Put(16, 1).Put(5, 20), 1, {}},
      {"511 char lengths of 510", BitWriter().Put(16, 1).Put(5, 0).Put(5, 0).Put(9, 511), 1, {}},
      {"15 position lengths of 14", BitWriter().Put(16, 1).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 'A').Put(4, 15), 1, {}},
      {"a zero run past the end of the char lengths", runPastEnd, 1, {}},
      {"a code length of 17", longLength, 1, {}},
      {"a code that fills half its space", halfCode, 1, {}},
      {"the stream ends before the symbols do", BitWriter().SingleSymbolBlock(9, 'A', 0), 10, Bytes(9, 'A')},
      {"an empty stream", BitWriter(), 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Bytes out(c.Size);
    const size_t result = EfiDecompressStream(out, c.Stream.Stream());
    ASSERT_EQ(result, c.Expected.size());
    EXPECT_TRUE(std::equal(c.Expected.begin(), c.Expected.end(), out.begin()));
  }
}

// Matches that overlap their source (distance below length) and ones that do
// not, in streams short enough for the checked path: distinct literals, one
// block each, then three matches of one length at one distance. Every cut
// of the destination, inside a match too, gets the bytes a byte-by-byte copy
// gives, and nothing past the cut.
TEST(EfiDecompress, MatchesAtEveryDistanceAndLengthNearTheEnd) {
  constexpr u32 kMatches = 3;
  for (u32 distance : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 300u}) {
    for (u32 length : {3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 100u, 255u, 256u}) {
      SCOPED_TRACE(std::to_string(distance) + " back, " + std::to_string(length) + " long");
      BitWriter stream;
      Bytes expected;
      for (u32 i = 0; i < distance; i++) {
        const u8 literal = static_cast<u8>(i * 37 + 11);
        stream.SingleSymbolBlock(1, literal, 0);
        expected.push_back(literal);
      }
      // Position distance - 1: slots 0 and 1 are it; slot s above codes
      // 2^(s-1) and s-1 more bits.
      const u32 position = distance - 1;
      const u32 slot = position <= 1 ? position : 32 - static_cast<u32>(__builtin_clz(position));
      stream.SingleSymbolBlock(kMatches, length + 253, slot);
      for (u32 m = 0; m < kMatches; m++) {
        if (slot > 1) {
          stream.Put(slot - 1, position - (1u << (slot - 1)));
        }
        for (u32 i = 0; i < length; i++) {
          expected.push_back(expected[expected.size() - distance]);
        }
      }
      for (size_t size : {expected.size(), expected.size() - 1, size_t{distance} + length / 2,
                          size_t{distance} + length + 1, size_t{distance} + 1}) {
        Bytes out(size + 1, 0xC5);
        const size_t result = EfiDecompressStream(std::span<u8>(out).first(size), stream.Stream());
        ASSERT_EQ(result, size) << size;
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<ptrdiff_t>(size), expected.begin())) << size;
        EXPECT_EQ(out[size], 0xC5) << size;
      }
    }
  }
}

TEST(EfiDecompress, ContainerHeaderChecks) {
  // One literal block: "A".
  Bytes item = {0, 0, 0, 0, 1, 0, 0, 0};
  const Bytes stream = BitWriter().SingleSymbolBlock(1, 'A', 0).Stream();
  item.insert(item.end(), stream.begin(), stream.end());
  PutLe32(item, 0, static_cast<u32>(item.size()));
  Bytes out(1, 0xEE);
  ASSERT_EQ(EfiDecompress(out, item), 1u);
  EXPECT_EQ(out[0], 'A');

  struct Case {
    const char* Name;
    u32 SizeField;
    u32 UnpackedSize;
    size_t SourceSize;
    size_t DestinationSize;
  };
  const u32 itemSize = static_cast<u32>(item.size());
  for (const Case& c : {
           Case{"source shorter than the header", itemSize, 1, 7, 1},
           Case{"size field below the header", 7, 1, itemSize, 1},
           Case{"size field past the source", itemSize + 1, 1, itemSize, 1},
           Case{"size field near 4 GiB", 0xFFFFFFFF, 1, itemSize, 1},
           Case{"destination smaller than the unpacked size", itemSize, 2, itemSize, 1},
       }) {
    SCOPED_TRACE(c.Name);
    Bytes source = item;
    PutLe32(source, 0, c.SizeField);
    PutLe32(source, 4, c.UnpackedSize);
    source.resize(c.SourceSize);
    Bytes destination(c.DestinationSize, 0xEE);
    EXPECT_EQ(EfiDecompress(destination, source), 0u);
    EXPECT_EQ(destination, Bytes(c.DestinationSize, 0xEE));
  }

  // An unpacked size of 0 writes nothing.
  Bytes empty = item;
  PutLe32(empty, 4, 0);
  EXPECT_EQ(EfiDecompress(out, empty), 0u);
  EXPECT_EQ(out[0], 'A');
}

}  // namespace
