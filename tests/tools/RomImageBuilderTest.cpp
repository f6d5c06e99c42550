// ROM images read back by a small checker of their own: volume and file
// checksums as the firmware volume format defines them, the printed offsets
// against the signatures found there, the layout against the block rows, and
// each fault against exactly the bytes it names.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "RomImageBuilder.h"
#include "TestSignature.h"

namespace KIV_TEST_FILE {

// Sizes in this file are given in MiB.
constexpr uint32_t kMiB = 1024 * 1024;

// GUIDs as they lie in an image.
using GuidBytes = std::vector<uint8_t>;
// Lays out a GUID as it is stored: the first three fields little-endian, then the last 8 bytes as
// given. For example, d1 0x11223344 is stored as 44 33 22 11.
GuidBytes G(uint32_t d1, uint16_t d2, uint16_t d3, std::initializer_list<uint8_t> d4) {
  // Sized once and filled in place: appending draws a false -Warray-bounds
  // from GCC 12.
  GuidBytes bytes(16);
  for (size_t i = 0; i < 4; i++) {
    bytes[i] = static_cast<uint8_t>(d1 >> (8 * i));
  }
  bytes[4] = static_cast<uint8_t>(d2);
  bytes[5] = static_cast<uint8_t>(d2 >> 8);
  bytes[6] = static_cast<uint8_t>(d3);
  bytes[7] = static_cast<uint8_t>(d3 >> 8);
  std::copy(d4.begin(), d4.end(), bytes.begin() + 8);
  return bytes;
}
const GuidBytes kFfs2 = G(0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3});
const GuidBytes kNvram = G(0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50});
const GuidBytes kFidFile = G(0x3FD1D3A2, 0x99F7, 0x420B, {0xBC, 0x69, 0x8B, 0xB1, 0xD4, 0x92, 0xA3, 0x32});
const GuidBytes kFidData = G(0x2EBE0275, 0x6458, 0x4AF9, {0x91, 0xED, 0xD3, 0xF4, 0xED, 0xB1, 0x00, 0xAA});
const GuidBytes kSlp[2] = {G(0x996AA1E0, 0x1E8C, 0x4F36, {0xB5, 0x19, 0xA1, 0x70, 0xA2, 0x06, 0xFC, 0x14}),
                           G(0x69009842, 0x63F2, 0x43DB, {0x96, 0x4B, 0xEF, 0xAD, 0x1C, 0x39, 0xEC, 0x85})};
const GuidBytes kRecovery = G(0x9F8B1DEF, 0xB62B, 0x45F3, {0x82, 0x82, 0xBF, 0xD7, 0xEA, 0x19, 0x80, 0x1B});
const GuidBytes kSigned = G(0x4A3CA68B, 0x7723, 0x48FB, {0x80, 0x3D, 0x57, 0x8C, 0xC1, 0xFE, 0xC4, 0x4D});
const GuidBytes kEmbeddedFile = G(0x414D94AD, 0x998D, 0x47D2, {0xBF, 0xCD, 0x4E, 0x88, 0x22, 0x41, 0xDE, 0x32});
const GuidBytes kEmbeddedEnd = G(0x5A88641B, 0xBBB9, 0x4AA6, {0x80, 0xF7, 0x49, 0x8A, 0xE4, 0x07, 0xC3, 0x1F});
// Numbered holes differ only in the first field. For example, n = 3 gives 0x05CA01FF, and n = 4
// carries into 0x05CA0200.
GuidBytes RomHole(uint32_t n) {
  return G(0x05CA01FC + n, 0x0FC1, 0x11DC, {0x90, 0x11, 0x00, 0x17, 0x31, 0x53, 0xEB, 0xA8});
}

// Reads width bytes, at most 4, little-endian. For example, the bytes 34 12 56 with width 3 give
// 0x561234. The caller must keep at + width within data.
uint32_t Le(const Bytes& data, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; i++) {
    value |= static_cast<uint32_t>(data[at + i]) << (8 * i);
  }
  return value;
}
bool Holds(const Bytes& data, size_t at, const GuidBytes& bytes) {
  // Gives false, rather than reading out of range, when the bytes would run past the end.
  return at + bytes.size() <= data.size() && std::equal(bytes.begin(), bytes.end(), data.begin() + at);
}
bool HoldsText(const Bytes& data, size_t at, const char* text) {
  // Matches the text without its terminating NUL.
  return Holds(data, at, GuidBytes(text, text + strlen(text)));
}

// Offset is where the volume header starts, Length is the low 32 bits of its length field, and
// Files holds each walked file header's offset.
struct Found {
  uint32_t Offset;
  uint32_t Length;
  std::vector<uint32_t> Files;
  std::string Problem;  // "" when every checksum holds
};

// Every volume in the image: a "_FVH" 40 bytes into a header whose words sum
// to 0; the files of an FFS2 volume walked and checked.
std::vector<Found> Volumes(const Bytes& data) {
  std::vector<Found> volumes;
  static const char kSignature[] = "_FVH";
  // After each hit the search resumes one byte on, so every "_FVH" in the image is tried as a
  // volume.
  for (auto at = data.begin(); (at = std::search(at, data.end(), kSignature, kSignature + 4)) != data.end(); ++at) {
    const size_t hit = static_cast<size_t>(at - data.begin());
    // Skips hits too near the start to have a header in front, or too near the end for the 56
    // fixed header bytes before the block map.
    if (hit < 40 || hit - 40 + 56 > data.size()) {
      continue;
    }
    const size_t v = hit - 40;
    Found volume = {static_cast<uint32_t>(v), Le(data, v + 32, 4), {}, ""};
    // The header length is the 16-bit field at offset 48.
    const uint32_t headerLength = Le(data, v + 48, 2);
    uint32_t sum = 0;
    // Sums the header as 16-bit words, including its stored checksum, so a valid header totals 0
    // modulo 0x10000.
    for (uint32_t i = 0; i < headerLength; i += 2) {
      sum += Le(data, v + i, 2);
    }
    if ((sum & 0xFFFF) != 0) {
      volume.Problem = "volume header";
    }
    // Files are walked only in volumes with kFfs2 at offset 16, starting right after the header.
    // The walk stops at the first problem or when fewer than 24 bytes remain.
    for (uint32_t f = headerLength; volume.Problem.empty() && Holds(data, v + 16, kFfs2) && f + 24 <= volume.Length;) {
      const size_t file = v + f;
      // A file header of all 0xFF bytes is erased space and ends the file list.
      if (std::all_of(data.begin() + file, data.begin() + file + 24, [](uint8_t b) { return b == 0xFF; })) {
        break;
      }
      // The 3-byte file size sits at offset 20 of the 24-byte file header.
      const uint32_t size = Le(data, file + 20, 3);
      uint8_t header = 0, whole = 0;
      // The header sum leaves out byte 17 (the file check) and byte 23 (the state), and must come
      // to 0 as a byte.
      for (uint32_t i = 0; i < 24; i++) {
        header = static_cast<uint8_t>(header + (i == 17 || i == 23 ? 0 : data[file + i]));
      }
      // The whole-file sum is taken only when the file fits the volume; otherwise the size check
      // below reports it.
      for (uint32_t i = 0; i < size && f + size <= volume.Length; i++) {
        whole = static_cast<uint8_t>(whole + data[file + i]);
      }
      if (size < 24 || f + size > volume.Length) {
        volume.Problem = "file size";
      } else if (header != 0) {
        volume.Problem = "file header";
      } else if ((data[file + 19] & 0x40) != 0 ? whole != data[file + 23] : data[file + 17] != 0xAA) {
        volume.Problem = "file data";
      }
      // A faulty file is still recorded, and the walk then stops because Problem is set.
      volume.Files.push_back(static_cast<uint32_t>(file));
      // Files start at 8-byte offsets within the volume. For example, a file at 0x48 of size 0x1D
      // puts the next one at 0x68.
      f = (f + size + 7) & ~7u;
    }
    volumes.push_back(volume);
  }
  return volumes;
}

// The printed lines of one kind, their words after the kind.
std::vector<std::vector<std::string>> Printed(const RomImage& image, const char* kind) {
  std::vector<std::vector<std::string>> lines;
  const std::string text = FormatRomLayout(image);
  // Text after the last newline is dropped, and each line is split at every single blank, so
  // doubled blanks give empty words.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::vector<std::string> words;
    const std::string line = text.substr(start, end - start);
    for (size_t w = 0, blank; w < line.size(); w = blank + 1) {
      // find returns npos for the last word; min turns that into the line's end.
      blank = std::min(line.find(' ', w), line.size());
      words.push_back(line.substr(w, blank - w));
    }
    if (!words.empty() && words[0] == kind) {
      lines.emplace_back(words.begin() + 1, words.end());
    }
  }
  return lines;
}
// Base 0 reads "0x1000" as hex and "4096" as decimal, and would read a leading 0 as octal.
uint32_t Number(const std::string& word) { return static_cast<uint32_t>(strtoul(word.c_str(), nullptr, 0)); }

RomImage Build(const RomBuildOptions& options) {
  RomImage image;
  std::string error;
  // A failed build is recorded with its error text, but the empty image is still returned and the
  // test goes on.
  EXPECT_TRUE(BuildRomImage(options, &image, &error)) << error;
  return image;
}

RomBuildOptions Options(const RomShape& shape) {
  RomBuildOptions options;
  // Only the rows are set here; every other option keeps its default.
  options.Rows = RomShapeRows(shape, 64 * 1024);
  return options;
}

struct RunPlace {
  uint32_t Start = 0;
  uint32_t Size = 0;
};
// Gives the first row's start and the summed size of every row of the type, without checking that
// they are contiguous. For example, two 0x10000 rows at 0 and 0x10000 give start 0 and size
// 0x20000; a type with no rows gives 0 and 0.
RunPlace RunOf(const std::vector<BlockInfo>& rows, uint8_t type) {
  RunPlace run;
  for (const BlockInfo& row : rows) {
    if (row.Type == type) {
      run.Start = run.Size == 0 ? row.StAddr : run.Start;
      run.Size += row.BlockSize;
    }
  }
  return run;
}

TEST(RomImageBuilder, ImagesFollowTheRowsAndPrintWhereTheirPartsLie) {
  const struct {
    const char* Name;
    RomShape Shape;
    uint32_t Seed;
    uint16_t Holes;
    bool Slp;
    const char* Key;
  } cases[] = {
      {"16 MiB, all holes", {16 * kMiB, 0}, 1, 0xFFFF, true, ""},
      {"16 MiB with EC, some holes, a key", {16 * kMiB, 0x20000}, 7, 0x8421, true, "OEM-KEY-0123"},
      {"32 MiB, no holes", {32 * kMiB, 0x10000}, 3, 0, false, "K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RomBuildOptions options = Options(c.Shape);
    options.Seed = c.Seed;
    options.RomHoles = c.Holes;
    options.SlpHoles = c.Slp;
    options.OemKey = c.Key;
    const RomImage image = Build(options);
    const Bytes& data = image.Data;
    ASSERT_EQ(data.size(), c.Shape.RomSize);

    // Every volume found is printed, and its checksums hold.
    const std::vector<Found> found = Volumes(data);
    const auto printedVolumes = Printed(image, "volume");
    // Any stray "_FVH" that the checker takes for a volume would make the counts differ.
    ASSERT_EQ(found.size(), printedVolumes.size());
    for (size_t i = 0; i < found.size(); i++) {
      EXPECT_EQ(found[i].Problem, "") << i;
      EXPECT_EQ(found[i].Offset, Number(printedVolumes[i][0]));
      EXPECT_EQ(found[i].Length, Number(printedVolumes[i][1]));
    }
    // One volume per NVRAM, main and boot run, each filling it.
    const struct {
      uint8_t Type;
      const GuidBytes& FileSystem;
    } runs[] = {{2, kNvram}, {1, kFfs2}, {0, kFfs2}};
    for (const auto& r : runs) {
      const RunPlace run = RunOf(options.Rows, r.Type);
      EXPECT_TRUE(std::any_of(found.begin(), found.end(),
                              [&](const Found& v) {
                                // The volume must start at the run's start, span exactly its size,
                                // and carry the expected GUID in its file-system field at offset
                                // 16.
                                return v.Offset == run.Start && v.Length == run.Size &&
                                       Holds(data, v.Offset + 16, r.FileSystem);
                              }))
          << "type " << int(r.Type);
    }

    // Holes: the ones chosen, each named for its number, its data on a page.
    std::vector<uint32_t> files;
    for (const Found& v : found) {
      files.insert(files.end(), v.Files.begin(), v.Files.end());
    }
    const auto holes = Printed(image, "hole");
    // There is one printed hole per set bit: 0xFFFF gives 16, 0x8421 gives 4, and 0 gives none.
    ASSERT_EQ(holes.size(), static_cast<size_t>(__builtin_popcount(c.Holes)));
    // n walks bit positions and skips the clear ones, so for 0x8421 the printed lines pair with
    // holes 0, 5, 10 and 15.
    for (size_t i = 0, n = 0; i < holes.size(); i++, n++) {
      while ((c.Holes >> n & 1) == 0) {
        n++;
      }
      // The words of a hole line are its number, its offset and its size.
      const uint32_t at = Number(holes[i][1]);
      EXPECT_EQ(Number(holes[i][0]), n);
      EXPECT_TRUE(Holds(data, at, RomHole(static_cast<uint32_t>(n)))) << n;
      // The printed size must equal the hole file's 3-byte size field.
      EXPECT_EQ(Le(data, at + 20, 3), Number(holes[i][2]));
      // The data after the 24-byte file header must start on a 4 KiB page counted from the BIOS
      // image's start, not from the file's.
      EXPECT_EQ((at + 24 - image.BiosOffset) % 4096, 0u);
      // The hole must be one of the files the checker walked.
      EXPECT_NE(std::find(files.begin(), files.end(), at), files.end());
    }
    const auto slp = Printed(image, "slp");
    ASSERT_EQ(slp.size(), c.Slp ? 2u : 0u);
    for (size_t i = 0; i < slp.size(); i++) {
      EXPECT_TRUE(Holds(data, Number(slp[i][1]), kSlp[i]));
    }

    // "$FID" in its file, in the boot block, with the id, GUID and key.
    const auto fid = Printed(image, "fid");
    ASSERT_EQ(fid.size(), 1u);
    // Word 0 of the fid line is the record's offset, and word 2 is its file's offset.
    const uint32_t record = Number(fid[0][0]), file = Number(fid[0][2]);
    const RunPlace boot = RunOf(options.Rows, 0);
    EXPECT_TRUE(file >= boot.Start && file < boot.Start + boot.Size);
    EXPECT_TRUE(Holds(data, file, kFidFile));
    EXPECT_TRUE(Holds(data, file + 28, kFidData));
    // The record must begin within 130 bytes of its file's start.
    EXPECT_LT(record, file + 130);
    EXPECT_TRUE(HoldsText(data, record, "$FID"));
    EXPECT_EQ(data[record + 4], 4);
    // The 2-byte length at offset 5 covers 71 fixed bytes plus the key. For example,
    // "OEM-KEY-0123" gives 83, and an empty key gives 71.
    EXPECT_EQ(Le(data, record + 5, 2), 71 + strlen(c.Key));
    // The firmware id takes 8 bytes, from offset 7 to 14, and byte 15 after it must be zero.
    EXPECT_TRUE(HoldsText(data, record + 7, "KIVR0100"));
    EXPECT_EQ(data[record + 15], 0);
    EXPECT_TRUE(
        Holds(data, record + 16, G(0x6B1D5E0A, 0x3C47, 0x4E21, {0x9A, 0x58, 0x2F, 0x0D, 0x71, 0xC4, 0x8E, 0x33})));
    // A 4-byte key length at offset 67 comes before the key text at 71.
    EXPECT_EQ(Le(data, record + 67, 4), strlen(c.Key));
    EXPECT_TRUE(HoldsText(data, record + 71, c.Key));

    // The EC image fills the EC area, its checksum over all its other bytes.
    const auto ec = Printed(image, "ec");
    const RunPlace ecRun = RunOf(options.Rows, 3);
    // An ec line is printed only when the shape has an EC area.
    ASSERT_EQ(ec.size(), c.Shape.EcSize != 0 ? 1u : 0u);
    if (!ec.empty()) {
      EXPECT_EQ(Number(ec[0][0]), ecRun.Start);
      EXPECT_EQ(Number(ec[0][1]), ecRun.Size);
      EXPECT_TRUE(HoldsText(data, ecRun.Start, "$ZOREC"));
      uint32_t sum = 0;
      // Bytes 10 and 11 hold the 16-bit checksum, so they are left out of the sum; only the sum's
      // low 16 bits are compared.
      for (uint32_t i = 0; i < ecRun.Size; i++) {
        sum += i == 10 || i == 11 ? 0 : data[ecRun.Start + i];
      }
      EXPECT_EQ(sum & 0xFFFF, Le(data, ecRun.Start + 10, 2));
      // The info block is 31 bytes. It gives the EC area's start at offset 5 and its size at
      // offset 9, and the version's offset at 17 and mask at 19 are used below.
      const Bytes info = BuildEcInfoBlock(image);
      ASSERT_EQ(info.size(), 31u);
      EXPECT_TRUE(HoldsText(info, 0, "$ECB"));
      EXPECT_EQ(Le(info, 5, 4), ecRun.Start);
      EXPECT_EQ(Le(info, 9, 4), ecRun.Size);
      // The version the firmware compares: core, OEM and sub-version.
      EXPECT_EQ(Le(data, ecRun.Start + Le(info, 17, 2), 4) & Le(info, 19, 4), 0x034241u);
    }

    // The same options give the same bytes; another seed the same layout.
    EXPECT_EQ(Build(options).Data, data);
    // A new seed must change the bytes but leave the printed layout identical.
    options.Seed++;
    const RomImage other = Build(options);
    EXPECT_NE(other.Data, data);
    EXPECT_EQ(FormatRomLayout(other), FormatRomLayout(image));
  }
}

// A fault changes the bytes it names and nothing else.
TEST(RomImageBuilder, EachFaultChangesWhatItNames) {
  RomBuildOptions options = Options({16 * kMiB, 0x10000});
  const RomImage good = Build(options);
  // Volumes[1] is the main volume, the one in which the cases below expect a problem.
  const uint32_t mainVolume = good.Volumes[1].Offset;
  const uint32_t firstFile = good.Files[0].Offset;
  const uint32_t fid = good.FidOffset, fidFile = good.FidFileOffset;
  const RomHolePlace hole = good.Holes[0];
  struct Range {
    uint32_t From, To;  // [From, To)
  };
  const struct {
    RomFault Fault;
    std::vector<Range> Changes;
    const char* Problem;  // what the checker finds in the main volume, or ""
  } cases[] = {
      {kRomFaultVolumeChecksum, {{mainVolume + 50, mainVolume + 52}}, "volume header"},
      {kRomFaultFileHeader, {{firstFile + 16, firstFile + 17}}, "file header"},
      {kRomFaultFileData, {{firstFile + 17, firstFile + 18}}, "file data"},
      {kRomFaultFirmwareId, {{fidFile + 17, fidFile + 18}, {fid + 7, fid + 8}}, ""},
      {kRomFaultFirmwareGuid, {{fidFile + 17, fidFile + 18}, {fid + 31, fid + 32}}, ""},
      {kRomFaultMissingFid, {{fidFile + 17, fidFile + 18}, {fid, fid + 4}}, ""},
      {kRomFaultFidVersion, {{fidFile + 17, fidFile + 18}, {fid + 4, fid + 5}}, ""},
      {kRomFaultHoleDiffers, {{hole.Offset + 24, hole.Offset + hole.Size}}, ""},
      {kRomFaultWrongSize, {}, ""},
  };
  for (const auto& c : cases) {
    const char* name = "";
    // The last entry naming the fault wins, and a fault with no entry traces as "".
    for (const RomFaultName& entry : kRomFaultNames) {
      name = entry.Fault == c.Fault ? entry.Name : name;
    }
    SCOPED_TRACE(name);
    RomBuildOptions faulty = options;
    faulty.Faults = c.Fault;
    const RomImage bad = Build(faulty);
    ASSERT_EQ(bad.Data.size(), good.Data.size() + (c.Fault == kRomFaultWrongSize ? 0x10000 : 0));
    // Only the layout's first line may differ; every line after the first newline must match.
    EXPECT_EQ(FormatRomLayout(bad).substr(FormatRomLayout(bad).find('\n')),
              FormatRomLayout(good).substr(FormatRomLayout(good).find('\n')));
    size_t changed = 0;
    // Only the good image's length is compared here; the bytes a wrong size adds are checked
    // below.
    for (uint32_t i = 0; i < good.Data.size(); i++) {
      if (bad.Data[i] == good.Data[i]) {
        continue;
      }
      changed++;
      EXPECT_TRUE(std::any_of(c.Changes.begin(), c.Changes.end(), [i](Range r) { return i >= r.From && i < r.To; }))
          << "byte 0x" << std::hex << i;
    }
    // A case with ranges must change at least one byte, and one without ranges must change none.
    EXPECT_EQ(changed > 0, !c.Changes.empty());
    std::string problems;
    // Problems from all volumes are joined, so a fault must show in exactly one volume, or in
    // none.
    for (const Found& volume : Volumes(bad.Data)) {
      problems += volume.Problem;
    }
    EXPECT_EQ(problems, c.Problem);
    const bool fidSignature = HoldsText(bad.Data, fid, "$FID");
    EXPECT_EQ(fidSignature, c.Fault != kRomFaultMissingFid);
    if (c.Fault == kRomFaultWrongSize) {
      EXPECT_TRUE(
          std::all_of(bad.Data.begin() + good.Data.size(), bad.Data.end(), [](uint8_t b) { return b == 0xFF; }));
    }
  }
}

// A signed header in front and a recovery volume behind leave the BIOS image
// as it is without them.
TEST(RomImageBuilder, SignedHeaderAndRecoveryVolumeWrapTheSameBiosImage) {
  RomBuildOptions options = Options({16 * kMiB, 0});
  const RomImage plain = Build(options);
  options.SignedHeader = true;
  options.Recovery = true;
  const RomImage wrapped = Build(options);
  const Bytes& data = wrapped.Data;
  ASSERT_TRUE(Holds(data, 0, kSigned));
  // The 2-byte field at offset 28 of the signed header gives where the BIOS image begins, and the
  // embedded test reads the same field.
  const uint32_t payload = Le(data, 28, 2);
  EXPECT_EQ(payload, wrapped.BiosOffset);
  ASSERT_GE(data.size(), payload + plain.Data.size());
  EXPECT_TRUE(std::equal(plain.Data.begin(), plain.Data.end(), data.begin() + payload));
  // The recovery volume ends the file and names itself in its extended header.
  const std::vector<Found> found = Volumes(data);
  ASSERT_FALSE(found.empty());
  const Found& recovery = found.back();
  EXPECT_EQ(recovery.Problem, "");
  EXPECT_EQ(recovery.Offset, payload + plain.Data.size());
  EXPECT_EQ(recovery.Offset + recovery.Length, data.size());
  // The 16-bit field at offset 52 is the offset of the volume's extended header, which must begin
  // with kRecovery.
  const uint32_t ext = Le(data, recovery.Offset + 52, 2);
  EXPECT_TRUE(Holds(data, recovery.Offset + ext, kRecovery));
  // The printed offsets are those in the file.
  for (const auto& line : Printed(wrapped, "volume")) {
    // Printed offsets are counted from the start of the file, in front of the signed header as
    // well.
    EXPECT_TRUE(HoldsText(data, Number(line[0]) + 40, "_FVH"));
  }
  EXPECT_TRUE(HoldsText(data, Number(Printed(wrapped, "fid")[0][0]), "$FID"));
}

// A whole flash: the descriptor and the other regions, then the same BIOS
// image.
TEST(RomImageBuilder, WholeFlashPutsTheRegionsInFrontOfTheSameBiosImage) {
  RomBuildOptions options = Options({16 * kMiB, 0});
  options.Seed = 9;
  const RomImage plain = Build(options);
  options.WholeFlash = true;
  const RomImage whole = Build(options);
  const Bytes& data = whole.Data;
  // The other regions fill exactly kQzBiosRegionBase bytes, and the BIOS image follows unchanged.
  ASSERT_EQ(data.size(), kQzBiosRegionBase + plain.Data.size());
  const auto descriptor = Printed(whole, "descriptor");
  ASSERT_EQ(descriptor.size(), 1u);
  EXPECT_TRUE(Holds(data, Number(descriptor[0][0]), {0x5A, 0xA5, 0xF0, 0x0F}));
  // The bytes in front depend only on the seed, here the same 9.
  EXPECT_EQ(Bytes(data.begin(), data.begin() + kQzBiosRegionBase), BuildQzRegionBytes(9));
  EXPECT_EQ(whole.BiosOffset, kQzBiosRegionBase);
  EXPECT_TRUE(std::equal(plain.Data.begin(), plain.Data.end(), data.begin() + kQzBiosRegionBase));
  EXPECT_TRUE(HoldsText(data, Number(Printed(whole, "fid")[0][0]), "$FID"));
  // A whole flash is refused together with a signed header, and it is also refused together with a
  // recovery volume.
  for (const bool signedHeader : {true, false}) {
    RomBuildOptions both = options;
    both.SignedHeader = signedHeader;
    both.Recovery = !signedHeader;
    RomImage image;
    std::string error;
    EXPECT_FALSE(BuildRomImage(both, &image, &error));
  }
}

// A BIOS image that carries its signed header inside: a file of the main
// volume named for it holds the header and then the end GUID; the test
// signature covers the BIOS image alone, so the regions in front of a whole
// flash do not count, and any changed byte of the BIOS image breaks it.
TEST(RomImageBuilder, EmbeddedSignedHeaderSignsTheBiosImage) {
  RomBuildOptions options = Options({2 * kMiB, 0});
  options.Seed = 9;
  options.WholeFlash = true;
  options.EmbeddedSignedHeader = true;
  RomImage image = Build(options);
  Bytes& data = image.Data;
  const auto printed = Printed(image, "embedded-signed-header");
  ASSERT_EQ(printed.size(), 1u);
  const uint32_t header = Number(printed[0][0]);
  // The 24 bytes in front of the header are the header of the file that holds it, and that file is
  // named kEmbeddedFile.
  EXPECT_TRUE(Holds(data, header - 24, kEmbeddedFile));
  EXPECT_TRUE(Holds(data, header, kSigned));
  // The end GUID lies at the header's start plus its 16-bit length from offset 28.
  EXPECT_TRUE(Holds(data, header + Le(data, header + 28, 2), kEmbeddedEnd));
  for (const Found& volume : Volumes(data)) {
    EXPECT_EQ(volume.Problem, "") << volume.Offset;
  }
  uint8_t* const bios = data.data() + image.BiosOffset;
  // Offsets are relative to the BIOS image, so the flash regions in front do not shift them.
  EXPECT_EQ(EmbeddedSignedHeaderOffset(bios, image.BiosSize), header - image.BiosOffset);
  EXPECT_TRUE(EmbeddedTestSignatureHolds(bios, image.BiosSize));
  EXPECT_EQ(SignedHeaderLength(bios, image.BiosSize), 0u) << "no header in front";
  // Flips a bit in the first byte, 40 bytes into the header, and in the last byte, restoring each
  // before the next; any one of them must break the signature.
  for (const uint32_t at : {0u, header - image.BiosOffset + 40, image.BiosSize - 1}) {
    SCOPED_TRACE(at);
    bios[at] ^= 0x10;
    EXPECT_FALSE(EmbeddedTestSignatureHolds(bios, image.BiosSize));
    bios[at] ^= 0x10;
  }
  // An embedded header together with one in front is refused.
  options.SignedHeader = true;
  RomImage both;
  std::string error;
  EXPECT_FALSE(BuildRomImage(options, &both, &error));
}

TEST(RomImageBuilder, RefusesRowsAndValuesItCannotBuild) {
  RomBuildOptions noBoot = Options({16 * kMiB, 0});
  // Drops the last row and turns any remaining type-0 rows into type 1, so no boot block row is
  // left.
  noBoot.Rows.pop_back();
  for (BlockInfo& row : noBoot.Rows) {
    row.Type = row.Type == 0 ? 1 : row.Type;
  }
  RomBuildOptions smallMain;
  // A 128 KiB main block followed by a 64 KiB boot block.
  smallMain.Rows = {{0, 0x20000, 1}, {0x20000, 0x10000, 0}};
  RomBuildOptions gap = Options({16 * kMiB, 0});
  // Moving row 3 by 0x1000 leaves a gap between it and the row before.
  gap.Rows[3].StAddr += 0x1000;
  RomBuildOptions shortId = Options({16 * kMiB, 0});
  // The FID record holds an id of 8 characters, so 7 is refused.
  shortId.FirmwareId = "KIVR010";
  const struct {
    const char* Name;
    RomBuildOptions Options;
  } cases[] = {{"no boot block", noBoot},
               {"holes past the main block", smallMain},
               {"rows with a gap", gap},
               {"id of 7 characters", shortId}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    RomImage image;
    std::string error;
    EXPECT_FALSE(BuildRomImage(c.Options, &image, &error));
    EXPECT_NE(error, "");
  }
  // The same rows without holes do build.
  smallMain.RomHoles = 0;
  smallMain.SlpHoles = false;
  RomImage image;
  std::string error;
  EXPECT_TRUE(BuildRomImage(smallMain, &image, &error)) << error;
  // Shapes that are not one give no rows.
  for (const RomShape shape :
       {RomShape{16 * kMiB + 0x1000, 0}, RomShape{16 * kMiB, 0x8000}, RomShape{16 * kMiB, 15 * kMiB}}) {
    EXPECT_TRUE(RomShapeRows(shape, 0x10000).empty());
  }
}

}  // namespace
