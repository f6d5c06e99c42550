// ROM holes rewritten in an image: where a body goes, what is refused with
// the image left as it was, the SLP hole's section header and checksum, and
// which blocks a hole selects.
#include "RomHoles.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "FakePlatform.h"
#include "FlashEngine.h"
#include "RomRecords.h"
#include "UpdateFlow.h"

namespace KIV_TEST_FILE {

using Bytes = std::vector<u8>;

// Every image in these tests is this size, so the "hole leaves the image" case, with a file at
// kImageSize - 0x80 and a hole of 0x100, reaches 0x80 bytes past the end.
constexpr u32 kImageSize = 0x4000;
// Used as a plain hole: its body lands right after the 24-byte file header, with no section header
// in front the way the kSlpHoleGuids names get one.
constexpr EFI_GUID kHole2 = {0x05CA01FE, 0x0FC1, 0x11DC, {0x90, 0x11, 0x00, 0x17, 0x31, 0x53, 0xEB, 0xA8}};

// An image of 0x5A bytes with one FFS file of size bytes at offset: its
// header, then data of 0x11 with the key area blank (0xFF) for an SLP hole.
Bytes ImageWithHole(const EFI_GUID& name, u32 offset, u32 size, u8 attributes) {
  // Filler bytes of 0x5A outside the file show that a write stayed inside the hole.
  Bytes image(kImageSize, 0x5A);
  RomFileHeader header = {};
  header.Name = name;
  header.Attributes = attributes;
  // Only the low two size bytes are set, so callers keep size below 0x10000; the third size byte
  // stays zero.
  header.Size[0] = static_cast<u8>(size);
  header.Size[1] = static_cast<u8>(size >> 8);
  header.State = kFfsStateValid;
  const bool slp = IsSlpHoleName(name);
  // The data part is filled before the checksum is taken. For an SLP name, bytes from 28 on
  // (24-byte file header plus 4-byte section header) are blank 0xFF; for size 0x100 that is 0xE4
  // blank bytes.
  for (u32 i = sizeof header; i < size; i++) {
    image[offset + i] = slp && i >= 28 ? 0xFF : 0x11;
  }
  // With the checksum attribute, the file checksum is the negated 8-bit sum of the data part, so
  // data plus checksum sum to zero; otherwise it holds the fixed value.
  header.FileChecksum = (attributes & kFfsAttributeChecksum) != 0
                            ? static_cast<u8>(-Checksum8(image.data() + offset + 24, size - 24))
                            : kFfsFixedChecksum;
  // The header is copied last, over the first sizeof header bytes that the loop skipped.
  memcpy(image.data() + offset, &header, sizeof header);
  return image;
}

// PeerOffset 0 leaves the row unpaired; CheckHoleLayout and MergeHoleRowsByPosition fill it in.
RomHoleRecord Hole(const EFI_GUID& name, u32 offset, u32 size) {
  return {.Name = name, .PeerOffset = 0, .RomOffset = offset, .Size = size, .Kind = ROM_HOLE};
}

class RomHolesTest : public ::testing::Test {
 protected:
  // Each successful update queues a flash patch in the global list; freeing it here gives the next
  // test an empty list to count.
  void TearDown() override { FreeFlashPatches(); }

  FakePlatform mPlatform;
  FakePlatformScope mScope{&mPlatform};
};

TEST_F(RomHolesTest, BodyGoesAfterTheFileHeaderAndItsPatchIsQueued) {
  Bytes image = ImageWithHole(kHole2, 0x1000, 0x100, 0);
  const Bytes before = image;
  // 0x100 - 24 = 0xE8 bytes fill 0x1018..0x1100 with nothing to spare.
  const Bytes body(0x100 - 24, 0xC3);  // fills the data part exactly
  ASSERT_EQ(UpdateRomHoleInImage(image.data(), kImageSize, body.data(), static_cast<u32>(body.size()),
                                 Hole(kHole2, 0x1000, 0x100), false),
            KIV_SUCCESS);
  EXPECT_EQ(Bytes(image.begin() + 0x1018, image.begin() + 0x1100), body);
  // Cutting the data part out of both copies lets the comparison prove that the header and the
  // filler around it are untouched.
  image.erase(image.begin() + 0x1018, image.begin() + 0x1100);
  Bytes rest = before;
  rest.erase(rest.begin() + 0x1018, rest.begin() + 0x1100);
  EXPECT_EQ(image, rest) << "only the hole's data part changes";
  ASSERT_EQ(ListCount(&gFlashPatchList), 1u);
  const FlashPatch& patch = *GetFlashPatch(0);
  // The patch spans the whole file from its header, not just the 0xE8 body bytes.
  EXPECT_EQ(patch.Offset, 0x1000u);
  EXPECT_EQ(patch.Size, 0x100u);
  EXPECT_EQ(patch.HasFfsHeader, 1);
  EXPECT_EQ(patch.CheckPlacement, 1);
}

// Every refusal leaves the image and the patch list as they were.
TEST_F(RomHolesTest, RefusalsWriteNothing) {
  struct Case {
    const char* Name;
    EFI_GUID Guid;
    u32 Offset;
    u32 Size;
    u32 FileSize;  // of the file laid into the image
    u32 Length;
    bool SlpKeyUsed;
    KivStatus Expected;
  };
  // Worked limits: a plain hole holds 0x100 - 24 = 0xE8 body bytes, an SLP hole 0x100 - 28 = 0xE4;
  // sizes 10 and 26 are below the 24 and 28 header bytes; 0x3F80 + 0x100 = 0x4080 passes 0x4000.
  const Case cases[] = {
      {"body one byte past the hole", kHole2, 0x1000, 0x100, 0x100, 0x100 - 24 + 1, false, KIV_ERR_ROM_HOLE_MISMATCH},
      {"body longer than the hole", kHole2, 0x1000, 0x100, 0x100, 0x400, false, KIV_ERR_ROM_HOLE_MISMATCH},
      {"hole smaller than its header", kHole2, 0x1000, 10, 0x100, 0, false, KIV_ERR_ROM_HOLE_MISMATCH},
      {"SLP hole smaller than its headers", kSlpHoleGuids[0], 0x1000, 26, 0x100, 0, false, KIV_ERR_ROM_HOLE_MISMATCH},
      {"SLP body past the section header", kSlpHoleGuids[1], 0x1000, 0x100, 0x100, 0x100 - 28 + 1, false,
       KIV_ERR_ROM_HOLE_MISMATCH},
      {"hole leaves the image", kHole2, kImageSize - 0x80, 0x100, 0x80, 8, false, KIV_ERR_ROM_HOLE_MISMATCH},
      {"SLP key not blank", kSlpHoleGuids[0], 0x1000, 0x100, 0x100, 8, true, KIV_ERR_SLP_KEY_NOT_EMPTY},
  };
  for (const Case& c : cases) {
    Bytes image = ImageWithHole(c.Guid, c.Offset, c.FileSize, kFfsAttributeChecksum);
    if (c.SlpKeyUsed) {
      // Offset 40 lies inside the blank key area behind the 28 header bytes, so the key no longer
      // reads as empty.
      image[c.Offset + 40] = 0x42;
    }
    const Bytes before = image;
    // One byte more than Length keeps data() non-null even for the cases with Length 0, so only
    // the hole decides the outcome.
    const Bytes body(c.Length + 1, 0xC3);
    EXPECT_EQ(
        UpdateRomHoleInImage(image.data(), kImageSize, body.data(), c.Length, Hole(c.Guid, c.Offset, c.Size), false),
        c.Expected)
        << c.Name;
    EXPECT_EQ(image, before) << c.Name;
    EXPECT_EQ(ListCount(&gFlashPatchList), 0u) << c.Name;
  }
  Bytes image(kImageSize);
  const u8 body = 0;
  // A null image or a null body is refused before any hole check.
  EXPECT_EQ(UpdateRomHoleInImage(nullptr, kImageSize, &body, 1, Hole(kHole2, 0, 0x100), false), KIV_ERR_MEMORY_MANAGER);
  EXPECT_EQ(UpdateRomHoleInImage(image.data(), kImageSize, nullptr, 1, Hole(kHole2, 0, 0x100), false),
            KIV_ERR_MEMORY_MANAGER);
}

// The data part sums to zero with the file checksum afterwards, whatever the
// body leaves of the blank key area behind it.
TEST_F(RomHolesTest, SlpHoleGetsSectionHeaderAndAValidChecksum) {
  // 0xE4 fills the whole SLP data part; 0x20 and 1 leave blank key bytes behind the body that the
  // checksum must still cover.
  for (const u32 length : {0x100u - 28, 0x20u, 1u}) {
    Bytes image = ImageWithHole(kSlpHoleGuids[1], 0x800, 0x100, kFfsAttributeChecksum);
    const Bytes body(length, 0x37);
    ASSERT_EQ(UpdateRomHoleInImage(image.data(), kImageSize, body.data(), length, Hole(kSlpHoleGuids[1], 0x800, 0x100),
                                   false),
              KIV_SUCCESS);
    const u8* file = image.data() + 0x800;
    // The section size counts its own 4-byte header, stored little-endian in three bytes at
    // 24..26: length 0x20 gives 0x24.
    const u32 section = length + 4;
    EXPECT_EQ(file[24] | file[25] << 8 | file[26] << 16, static_cast<int>(section)) << length;
    EXPECT_EQ(file[27], kSectionTypeRaw);
    EXPECT_EQ(Bytes(file + 28, file + 28 + length), body);
    // The sum runs over the whole 0xE8-byte data part, blank tail included, and adding the file
    // checksum must give zero.
    EXPECT_EQ(static_cast<u8>(Checksum8(file + 24, 0x100 - 24) + file[17]), 0) << length;
    // Each successful call queues a patch, so the list is freed before the next length.
    FreeFlashPatches();
  }
  // Without the checksum attribute the section header and the checksum stay.
  Bytes image = ImageWithHole(kSlpHoleGuids[0], 0x800, 0x100, 0);
  const Bytes before = image;
  const u8 body[4] = {1, 2, 3, 4};
  ASSERT_EQ(UpdateRomHoleInImage(image.data(), kImageSize, body, 4, Hole(kSlpHoleGuids[0], 0x800, 0x100), false),
            KIV_SUCCESS);
  // Bytes 24..27 keep their 0x11 filler: no section header is written, and the file checksum stays
  // as it was.
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 0x800 + 28, before.begin()));
  EXPECT_EQ(Bytes(image.begin() + 0x800 + 28, image.begin() + 0x800 + 32), Bytes(body, body + 4));
}

TEST_F(RomHolesTest, FindRomHoleByGuid) {
  const RomHoleRecord rows[] = {Hole(kSlpHoleGuids[0], 0, 0x40), Hole(kHole2, 0x100, 0x40),
                                Hole(kSlpHoleGuids[1], 0x200, 0x40), Hole(kSlpHoleGuids[1], 0x300, 0x40)};
  u32 index = 99;
  // Index gets the first matching row; kHole2 is row 1.
  EXPECT_EQ(FindRomHoleByGuid(rows, 4, kHole2, &index), HoleSearch::Once);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(FindRomHoleByGuid(rows, 4, kSlpHoleGuids[1], &index), HoleSearch::Twice);
  // With a count of 3 the second kSlpHoleGuids[1] row at index 3 is out of range, leaving one
  // match.
  EXPECT_EQ(FindRomHoleByGuid(rows, 3, kSlpHoleGuids[1], &index), HoleSearch::Once);
  // Only row 0 is searched, and it holds a different name.
  EXPECT_EQ(FindRomHoleByGuid(rows, 1, kHole2, &index), HoleSearch::None);
}

// A hole of the same name and size may sit elsewhere in the file: it is read
// from there.
TEST_F(RomHolesTest, SecureLayoutPairsTheRowsThatAgree) {
  constexpr EFI_GUID kHole3 = {0x05CA01FF, 0x0FC1, 0x11DC, {0x90, 0x11, 0x00, 0x17, 0x31, 0x53, 0xEB, 0xA8}};
  const RomHoleRecord file[2] = {Hole(kHole2, 0x2100, 0x40), Hole(kHole3, 0x2200, 0x40)};
  // Row 1 differs from the file's row in size (0x80 against 0x40), while row 0 agrees apart from
  // its offset.
  RomHoleRecord system[2] = {Hole(kHole2, 0x100, 0x40), Hole(kHole3, 0x200, 0x80)};
  u16 paired = 0xFFFF;
  // Without the flag any differing row fails the whole layout.
  EXPECT_EQ(CheckHoleLayout(system, file, 2, false, &paired), KIV_ERR_ROM_HOLE_REDESIGNED);
  EXPECT_EQ(CheckHoleLayout(system, file, 2, true, &paired), KIV_SUCCESS);
  // Bit i of paired marks row i; only row 0 agreed, and its PeerOffset now holds the file's offset
  // 0x2100.
  EXPECT_EQ(paired, 0b01);
  EXPECT_EQ(system[0].PeerOffset, 0x2100u);
  EXPECT_EQ(system[1].PeerOffset, 0u) << "a row that differs is not paired";
  system[1].Size = 0x40;
  EXPECT_EQ(CheckHoleLayout(system, file, 2, false, &paired), KIV_SUCCESS);
  EXPECT_EQ(paired, 0b11);
  EXPECT_EQ(system[1].PeerOffset, 0x2200u);

  // Outside secure flash a differing row stops the merge, unless the file's
  // holes replace the system's.
  RomHoleRecord merged[2] = {Hole(kHole2, 0x100, 0x40), Hole(kHole3, 0x200, 0x80)};
  // With false the differing row 1 makes the merge fail; with true the file's offset and size
  // replace the system's and become its peer.
  EXPECT_FALSE(MergeHoleRowsByPosition(merged, file, 2, false));
  EXPECT_TRUE(MergeHoleRowsByPosition(merged, file, 2, true));
  EXPECT_EQ(merged[1].RomOffset, 0x2200u);
  EXPECT_EQ(merged[1].Size, 0x40u);
  EXPECT_EQ(merged[1].PeerOffset, 0x2200u);
}

TEST_F(RomHolesTest, SelectHoleBlocksMarksTheBlocksThatShareAByte) {
  // Four blocks of 0x1000 each; the third field is each block's kind, which decides the flag that
  // SelectHoleBlocks sets in HoleBlockKinds.
  const BlockInfo rows[] = {{0x0000, 0x1000, 2}, {0x1000, 0x1000, 0}, {0x2000, 0x1000, 1}, {0x3000, 0x1000, 0x81}};
  struct Case {
    const char* Name;
    std::vector<HoleRange> Ranges;
    Bytes Marks;
    u32 Total;
    HoleBlockKinds Kinds;
  };
  // The total adds the size of every block selected for each range: 0x2FFF with 2 bytes touches
  // blocks 2 and 3, giving 0x2000, while two ranges in block 2 add its 0x1000 twice.
  const Case cases[] = {
      {"inside one block", {{0x1100, 0x100}}, {0, 1, 0, 0}, 0x1000, {true, false, false}},
      {"ends where the next block starts", {{0x1F00, 0x100}}, {0, 1, 0, 0}, 0x1000, {true, false, false}},
      {"across a boundary", {{0x2FFF, 2}}, {0, 0, 1, 1}, 0x2000, {false, true, true}},
      {"two holes in one block count twice",
       {{0x2000, 0x10}, {0x2100, 0x10}},
       {0, 0, 1, 0},
       0x2000,
       {false, true, false}},
      {"an empty range selects nothing", {{0x1000, 0}}, {0, 0, 0, 0}, 0, {false, false, false}},
  };
  for (const Case& c : cases) {
    // Prefilled with 7 to show that every entry is rewritten as 0 or 1.
    Bytes selection(4, 7);
    HoleBlockKinds kinds = {};
    EXPECT_EQ(SelectHoleBlocks(selection.data(), rows, 4, c.Ranges.data(), static_cast<u32>(c.Ranges.size()), &kinds),
              c.Total)
        << c.Name;
    EXPECT_EQ(selection, c.Marks) << c.Name;
    EXPECT_EQ(kinds.Boot, c.Kinds.Boot) << c.Name;
    EXPECT_EQ(kinds.Main, c.Kinds.Main) << c.Name;
    EXPECT_EQ(kinds.Other, c.Kinds.Other) << c.Name;
  }
}

TEST_F(RomHolesTest, CopyFileRomHolesCopiesTheChosenHolesOnly) {
  Bytes system(kImageSize, 0xAA);
  Bytes file(kImageSize);
  for (u32 i = 0; i < kImageSize; i++) {
    file[i] = static_cast<u8>(i * 7);
  }
  RomHoleRecord rows[3] = {Hole(kHole2, 0x100, 0x40), Hole(kHole2, 0x200, 0x40), Hole(kHole2, 0x300, 0x40)};
  rows[0].PeerOffset = 0x1100;
  rows[1].PeerOffset = 0x1200;
  rows[2].PeerOffset = 0x1300;
  // Row 0 is chosen only by the first mask, and its file bytes at 0x1100 go to the system's 0x100.
  // Row 2 is set in both masks and is written at its peer offset 0x1300. Row 1 is skipped.
  ASSERT_EQ(CopyFileRomHoles(system.data(), kImageSize, file.data(), kImageSize, rows, 3, 0b101, 0b100), KIV_SUCCESS);
  Bytes expected(kImageSize, 0xAA);
  std::copy(file.begin() + 0x1100, file.begin() + 0x1140, expected.begin() + 0x100);
  std::copy(file.begin() + 0x1300, file.begin() + 0x1340, expected.begin() + 0x1300);  // to the file's offset
  EXPECT_EQ(system, expected);
  ASSERT_EQ(ListCount(&gFlashPatchList), 2u);
  EXPECT_EQ(GetFlashPatch(1)->Offset, 0x300u) << "the patch names the system's hole";
  FreeFlashPatches();

  // 0x3FE0 + 0x40 runs 0x20 past the file, so the chosen row is refused and the system image stays
  // as it was.
  rows[1].PeerOffset = kImageSize - 0x20;
  const Bytes before = system;
  EXPECT_EQ(CopyFileRomHoles(system.data(), kImageSize, file.data(), kImageSize, rows, 3, 0b010, 0),
            KIV_ERR_ROM_HOLE_MISMATCH);
  EXPECT_EQ(system, before);
}

TEST_F(RomHolesTest, WriteRomHoleBodyRefusesABodyLongerThanAChosenHole) {
  Bytes image(kImageSize, 0xAA);
  const RomHoleRecord rows[2] = {Hole(kHole2, 0x100, 0x100), Hole(kHole2, 0x400, 0x40)};
  const Bytes body(0x30, 0x5C);
  // Mask 0b01 picks row 0; the 0x30 body lands after its 24-byte header, at 0x118..0x148.
  ASSERT_EQ(WriteRomHoleBody(image.data(), kImageSize, body.data(), 0x30, rows, 2, 0b01, false), KIV_SUCCESS);
  EXPECT_EQ(Bytes(image.begin() + 0x118, image.begin() + 0x148), body);
  const Bytes before = image;
  // Row 1's data part is 0x40 - 24 = 0x28 bytes, shorter than 0x30, so the write is refused and
  // nothing changes.
  EXPECT_EQ(WriteRomHoleBody(image.data(), kImageSize, body.data(), 0x30, rows, 2, 0b10, false),
            KIV_ERR_ROM_HOLE_MISMATCH);
  EXPECT_EQ(image, before);
}

}  // namespace KIV_TEST_FILE
