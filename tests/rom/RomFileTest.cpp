// The ROM file model on images held in memory: the FFS checksum walk (the
// builder's images and its faults, and small volumes that show one rule
// each), the signed-image header, the recovery volume and the split of an
// image without a descriptor, the file's "$FID" and the EC image check.
// What needs the firmware (the id comparison, the whole-flash split, the
// load and the design-mismatch prompt) runs on the simulated machine in
// RomFileSimTest.cpp.
#include "RomFile.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "FakePlatform.h"
#include "RomImageBuilder.h"
#include "RomImageBytes.h"
#include "SecureFlashRecords.h"
#include "BuiltRomImage.h"

namespace KIV_TEST_FILE {

using ByteVector = std::vector<u8>;

u8 Sum8(const ByteVector& bytes, size_t from, size_t length) {
  u8 sum = 0;
  for (size_t i = from; i < from + length; i++) {
    sum = static_cast<u8>(sum + bytes[i]);
  }
  return sum;
}

void PutBytes(ByteVector* bytes, size_t at, const void* data, size_t length) {
  const u8* from = static_cast<const u8*>(data);
  for (size_t i = 0; i < length; i++) {
    (*bytes)[at + i] = from[i];
  }
}

// An FFS file of dataSize data bytes with sound checksums in the form the
// attributes select; a tail when asked.
ByteVector FfsFile(u8 attributes, size_t dataSize, u8 seed, bool tail = false) {
  const size_t size = 24 + dataSize + (tail ? 2 : 0);
  ByteVector file(size, 0);
  const EFI_GUID name = {0x51E1D2C3u + seed, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, seed}};
  PutBytes(&file, 0, &name, sizeof name);
  file[18] = 0x01;  // raw
  file[19] = attributes;
  file[20] = static_cast<u8>(size);
  file[21] = static_cast<u8>(size >> 8);
  file[22] = static_cast<u8>(size >> 16);
  for (size_t i = 0; i < dataSize; i++) {
    file[24 + i] = static_cast<u8>(seed * 31 + i * 7);
  }
  file[16] = static_cast<u8>(0x100 - Sum8(file, 0, 24));
  file[17] = (attributes & 0x40) != 0 ? static_cast<u8>(0x100 - Sum8(file, 24, dataSize)) : 0xAA;
  file[23] = 0xF8;
  if (tail) {
    const u16 integrity = static_cast<u16>(file[16] | file[17] << 8);
    file[size - 2] = static_cast<u8>(~integrity);
    file[size - 1] = static_cast<u8>(~integrity >> 8);
  }
  return file;
}

// A volume (72-byte header, the second file system) holding the files at
// 8-byte steps and free bytes behind them.
ByteVector FfsVolume(u8 revision, bool eraseToOnes, const std::vector<ByteVector>& files, u8 freeByte) {
  size_t length = 72;
  for (const ByteVector& file : files) {
    length += (file.size() + 7) & ~size_t{7};
  }
  length += 64;
  ByteVector volume(length, freeByte);
  for (size_t i = 0; i < 72; i++) {
    volume[i] = 0;
  }
  PutBytes(&volume, 16, &kTestFs2Guid, sizeof kTestFs2Guid);
  const u32 fvLength = static_cast<u32>(length);
  PutBytes(&volume, 32, &fvLength, 4);
  PutBytes(&volume, 40, "_FVH", 4);
  const u32 attributes = eraseToOnes ? 0x0004FEFF : 0x0004F6FF;
  PutBytes(&volume, 44, &attributes, 4);
  volume[48] = 72;
  volume[55] = revision;
  const u32 map[2] = {1, fvLength};
  PutBytes(&volume, 56, map, sizeof map);
  u16 sum = 0;
  for (size_t i = 0; i < 72; i += 2) {
    sum = static_cast<u16>(sum + (volume[i] | volume[i + 1] << 8));
  }
  const u16 checksum = static_cast<u16>(0x10000 - sum);
  PutBytes(&volume, 50, &checksum, 2);
  size_t at = 72;
  for (const ByteVector& file : files) {
    PutBytes(&volume, at, file.data(), file.size());
    at += (file.size() + 7) & ~size_t{7};
  }
  return volume;
}

// Images of 2 MiB: the smallest shape, for the walks over whole images.
RomImage Built(const RomBuildOptions& changes = {}) {
  RomShape shape;
  shape.RomSize = 2 * 1024 * 1024;
  return BuiltRomImage(changes, shape);
}

class RomFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitRomFileState();
    gPrint = CapturePrint;
  }

  FakePlatform mConsole;
  FakePlatformScope mScope{&mConsole};
};

// ---------------------------------------------------------------------------
// FFS checksums

TEST_F(RomFileTest, BuilderImagesAndTheirChecksumFaults) {
  struct Case {
    const char* Name;
    u32 Faults;
    u8 Valid;
  };
  const Case cases[] = {
      {"sound", 0, 1},
      {"volume header sum", kRomFaultVolumeChecksum, 0},
      {"file header sum", kRomFaultFileHeader, 0},
      {"file data sum", kRomFaultFileData, 0},
      // The id and the holes are no business of the checksums.
      {"other firmware id", kRomFaultFirmwareId, 1},
      {"hole differs", kRomFaultHoleDiffers, 1},
  };
  // Files with the checksum attribute sum thousands of seeded bytes: the
  // sum must keep its carries whatever the data.
  for (const Case& c : cases) {
    for (const u32 seed : {1u, 2u, 7u}) {
      SCOPED_TRACE(std::string(c.Name) + ", seed " + std::to_string(seed));
      RomBuildOptions options;
      options.Faults = c.Faults;
      options.Seed = seed;
      const RomImage image = Built(options);
      EXPECT_EQ(ValidateFfsChecksums(image.Data.data(), static_cast<u32>(image.Data.size())), c.Valid);
    }
  }
}

// The walk notes which file holds the "$FID" record of the image.
TEST_F(RomFileTest, ChecksumWalkFindsTheFileOfTheFid) {
  const RomImage image = Built();
  const u32 size = static_cast<u32>(image.Data.size());
  ASSERT_EQ(ValidateFfsChecksums(image.Data.data(), size), 1);
  EXPECT_EQ(FindFileFidOffset(image.Data.data(), size), image.FidOffset);
  EXPECT_EQ(GetFileFidFileOffset(), image.FidFileOffset);
  const u8* copy = CopyFileFid(image.Data.data(), size);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(memcmp(copy, image.Data.data() + image.FidOffset, GetFileFidSize()), 0);
  EXPECT_EQ(memcmp(copy + 7, "KIVR0100", 8), 0);
}

TEST_F(RomFileTest, FileChecksumRules) {
  struct Case {
    const char* Name;
    u8 Revision;
    bool EraseToOnes;
    u8 FreeByte;
    std::vector<ByteVector> Files;
    void (*Damage)(ByteVector* volume);
    u8 Valid;
  };
  // The first file starts behind the 72-byte header.
  constexpr size_t kFirst = 72;
  const Case cases[] = {
      {"data checksum", 2, true, 0xFF, {FfsFile(0x40, 100, 1), FfsFile(0x40, 7, 2)}, nullptr, 1},
      {"data checksum one off", 2, true, 0xFF, {FfsFile(0x40, 100, 1)}, [](ByteVector* v) { (*v)[kFirst + 17]++; }, 0},
      {"data byte changed", 2, true, 0xFF, {FfsFile(0x40, 100, 1)}, [](ByteVector* v) { (*v)[kFirst + 50]++; }, 0},
      {"fixed checksum 0xAA", 2, true, 0xFF, {FfsFile(0x00, 100, 1)}, [](ByteVector* v) { (*v)[kFirst + 50]++; }, 1},
      {"fixed checksum 0x5A",
       2,
       true,
       0xFF,
       {FfsFile(0x00, 100, 1)},
       [](ByteVector* v) { (*v)[kFirst + 17] = 0x5A; },
       1},
      {"other fixed checksum",
       2,
       true,
       0xFF,
       {FfsFile(0x00, 100, 1)},
       [](ByteVector* v) { (*v)[kFirst + 17] = 0x55; },
       0},
      {"header checksum", 2, true, 0xFF, {FfsFile(0x40, 100, 1)}, [](ByteVector* v) { (*v)[kFirst + 18] = 0x02; }, 0},
      // State is left out of the header sum and not examined.
      {"deleted file", 2, true, 0xFF, {FfsFile(0x00, 100, 1)}, [](ByteVector* v) { (*v)[kFirst + 23] = 0xF0; }, 1},
      {"revision 1 tail", 1, true, 0xFF, {FfsFile(0x41, 100, 1, true)}, nullptr, 1},
      {"revision 1 tail wrong",
       1,
       true,
       0xFF,
       {FfsFile(0x41, 100, 1, true)},
       [](ByteVector* v) { (*v)[kFirst + 24 + 100]++; },
       0},
      // A revision-2 volume has no tails: the last two bytes are data.
      {"revision 2 tail bit", 2, true, 0xFF, {FfsFile(0x41, 100, 1)}, nullptr, 1},
      // Free space is where a header holds only the erase value.
      {"zero header ends a zero-erase volume", 2, false, 0x00, {FfsFile(0x40, 100, 1)}, nullptr, 1},
      {"zero header in a ones-erase volume", 2, true, 0x00, {FfsFile(0x40, 100, 1)}, nullptr, 0},
      // Lengths that would stand the walk still, or leave the volume.
      {"file size 0",
       2,
       true,
       0xFF,
       {FfsFile(0x00, 100, 1)},
       [](ByteVector* v) {
         (*v)[kFirst + 20] = 0;
         (*v)[kFirst + 21] = 0;
         (*v)[kFirst + 16] += 124;
       },
       0},
      {"file past the volume",
       2,
       true,
       0xFF,
       {FfsFile(0x00, 100, 1)},
       [](ByteVector* v) {
         (*v)[kFirst + 22] = 1;
         (*v)[kFirst + 16]--;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ByteVector volume = FfsVolume(c.Revision, c.EraseToOnes, c.Files, c.FreeByte);
    if (c.Damage != nullptr) {
      c.Damage(&volume);
    }
    EXPECT_EQ(ValidateFfsChecksums(volume.data(), static_cast<u32>(volume.size())), c.Valid);
  }
}

TEST_F(RomFileTest, VolumeLengthsThatLeaveTheImageFail) {
  const ByteVector sound = FfsVolume(2, true, {FfsFile(0x40, 64, 1)}, 0xFF);
  struct Case {
    const char* Name;
    size_t Offset;
    u32 Value;
    u32 Width;
  };
  const Case cases[] = {
      {"FvLength 0", 32, 0, 4},
      {"FvLength past the end", 32, 0x100000, 4},
      {"HeaderLength 0", 48, 0, 2},
      {"HeaderLength past FvLength", 48, 0xF000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ByteVector volume = sound;
    PutBytes(&volume, c.Offset, &c.Value, c.Width);
    // Keep the header sum sound, so that only the length is at fault.
    u16 sum = 0;
    volume[50] = volume[51] = 0;
    for (size_t i = 0; i < 72; i += 2) {
      sum = static_cast<u16>(sum + (volume[i] | volume[i + 1] << 8));
    }
    const u16 checksum = static_cast<u16>(0x10000 - sum);
    PutBytes(&volume, 50, &checksum, 2);
    EXPECT_EQ(ValidateFfsChecksums(volume.data(), static_cast<u32>(volume.size())), 0);
  }
}

// A "_FVH" without a file system in front of a volume must not make the
// search jump over that volume.
TEST_F(RomFileTest, RejectedCandidateDoesNotHideTheNextVolume) {
  ByteVector image(0x3000, 0xFF);
  // A stray header: signature, but no known file system.
  PutBytes(&image, 0x1000 + 40, "_FVH", 4);
  ByteVector bad = FfsVolume(2, true, {FfsFile(0x40, 64, 1)}, 0xFF);
  bad[72 + 60]++;  // a data byte: the file's checksum fails
  PutBytes(&image, 0x1100, bad.data(), bad.size());
  EXPECT_EQ(ValidateFfsChecksums(image.data(), static_cast<u32>(image.size())), 0);
  bad[72 + 60]--;
  PutBytes(&image, 0x1100, bad.data(), bad.size());
  EXPECT_EQ(ValidateFfsChecksums(image.data(), static_cast<u32>(image.size())), 1);
}

// ---------------------------------------------------------------------------
// Signed images

ByteVector SignedImage(u16 headerLength, size_t payload) {
  ByteVector image(headerLength + payload, 0x33);
  PutBytes(&image, 0, kSignedImageGuid, sizeof kSignedImageGuid);
  if (image.size() >= kSignedImagePayloadField + 2) {
    PutBytes(&image, kSignedImagePayloadField, &headerLength, 2);
  }
  for (size_t i = headerLength; i < image.size(); i++) {
    image[i] = static_cast<u8>(i);
  }
  return image;
}

TEST_F(RomFileTest, StripSignedHeaderChecksItsLength) {
  struct Case {
    const char* Name;
    u16 Field;  // the header length written at +28
    u8 Stripped;
  };
  const Case cases[] = {
      {"sound", 1024, 1},
      {"shorter than its own fields", 20, 0},
      {"at the image's end", 1024 + 256, 0},
      {"past the image's end", 0xFFFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ByteVector image = SignedImage(1024, 256);
    PutBytes(&image, kSignedImagePayloadField, &c.Field, 2);
    u8* data = image.data();
    u32 size = static_cast<u32>(image.size());
    mConsole.Output.clear();
    EXPECT_EQ(StripSignedImageHeader(&data, &size), c.Stripped != 0);
    if (c.Stripped != 0) {
      EXPECT_EQ(data, image.data() + 1024);
      EXPECT_EQ(size, 256u);
      EXPECT_EQ(mConsole.Output, " - System Secure Flash .............. Enabled\n");
    } else {
      EXPECT_EQ(data, image.data());
      EXPECT_EQ(size, image.size());
      EXPECT_EQ(mConsole.Output, "");
    }
  }
}

// An image whose firmware volumes carry the header: the header file, the
// signed-image header inside it, and the closing GUID further on.
ByteVector EmbeddedHeaderImage(u16 headerLength) {
  const EFI_GUID file = {0x414D94AD, 0x998D, 0x47D2, {0xBF, 0xCD, 0x4E, 0x88, 0x22, 0x41, 0xDE, 0x32}};
  const EFI_GUID end = {0x5A88641B, 0xBBB9, 0x4AA6, {0x80, 0xF7, 0x49, 0x8A, 0xE4, 0x07, 0xC3, 0x1F}};
  ByteVector image(0x4000, 0xFF);
  PutBytes(&image, 0x100, &file, sizeof file);
  PutBytes(&image, 0x140, kSignedImageGuid, sizeof kSignedImageGuid);
  PutBytes(&image, 0x140 + kSignedImagePayloadField, &headerLength, 2);
  PutBytes(&image, 0x3000, &end, sizeof end);
  return image;
}

TEST_F(RomFileTest, EmbeddedSignedHeaderIsAttachedInFront) {
  ByteVector image = EmbeddedHeaderImage(0x200);
  EXPECT_TRUE(HasEmbeddedSignedHeader(image.data(), static_cast<u32>(image.size())));
  u8* data = image.data();
  u32 size = static_cast<u32>(image.size());
  ASSERT_TRUE(AttachEmbeddedSignedHeader(&data, &size));
  ASSERT_EQ(size, image.size() + 0x200);
  EXPECT_EQ(memcmp(data, image.data() + 0x140, 0x200), 0);
  EXPECT_EQ(memcmp(data + 0x200, image.data(), image.size()), 0);
  EXPECT_TRUE(IsSignedImageHeader(data, size));

  // A header length that leaves the image attaches nothing.
  ByteVector broken = EmbeddedHeaderImage(0x4000);
  data = broken.data();
  size = static_cast<u32>(broken.size());
  EXPECT_FALSE(AttachEmbeddedSignedHeader(&data, &size));
  EXPECT_EQ(data, broken.data());

  // The closing GUID must follow the header file.
  ByteVector reversed = EmbeddedHeaderImage(0x200);
  std::fill(reversed.begin() + 0x3000, reversed.begin() + 0x3010, u8{0xFF});
  EXPECT_FALSE(HasEmbeddedSignedHeader(reversed.data(), static_cast<u32>(reversed.size())));
}

// Without the firmware's policy the detection only tells what the image is.
TEST_F(RomFileTest, DetectionWithoutPolicyLeavesTheImage) {
  struct Case {
    const char* Name;
    ByteVector Image;
    u8 Secure;
  };
  const Case cases[] = {
      {"signed header", SignedImage(1024, 4096), 1},
      {"embedded header", EmbeddedHeaderImage(0x200), 1},
      {"plain", ByteVector(0x4000, 0xFF), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ByteVector image = c.Image;
    SetWorkingImage(image.data(), static_cast<u32>(image.size()));
    EXPECT_EQ(DetectSecureImage(), 1);
    EXPECT_EQ(IsSecureImage(), c.Secure);
    EXPECT_EQ(GetRomImageData(), image.data());
    EXPECT_EQ(GetRomImageSize(), image.size());
  }
}

// ---------------------------------------------------------------------------
// Recovery volume and the split

TEST_F(RomFileTest, RecoveryVolumeIsCutOffAsTheQzImage) {
  RomBuildOptions options;
  options.Recovery = true;
  RomImage image = Built(options);
  const RomVolumePlace& recovery = image.Volumes.back();
  ASSERT_STREQ(recovery.Role, "recovery");
  SetWorkingImage(image.Data.data(), static_cast<u32>(image.Data.size()));
  EXPECT_EQ(SplitRomImage(), KIV_SUCCESS);
  EXPECT_EQ(HasRxnRecoveryVolume(), 1);
  EXPECT_EQ(GetRxnRecoveryVolumeSize(), recovery.Length);
  EXPECT_EQ(GetRomImageData(), image.Data.data());
  EXPECT_EQ(GetRomImageSize(), image.BiosSize);
  EXPECT_EQ(GetQzImageData(), image.Data.data() + recovery.Offset);
  EXPECT_EQ(GetQzImageSize(), recovery.Length);

  // A recovery volume whose length leaves the image is none.
  InitRomFileState();
  const u32 tooLong = recovery.Length * 2;
  memcpy(image.Data.data() + recovery.Offset + 32, &tooLong, 4);
  EXPECT_FALSE(FindRxnRecoveryVolume(image.Data.data(), static_cast<u32>(image.Data.size())));
}

TEST_F(RomFileTest, ImageWithoutDescriptorIsNotSplit) {
  RomImage image = Built();
  SetWorkingImage(image.Data.data(), static_cast<u32>(image.Data.size()));
  EXPECT_EQ(SplitRomImage(), KIV_SUCCESS);
  EXPECT_EQ(IsFullFlashImage(), 0);
  EXPECT_EQ(GetRomImageData(), image.Data.data());
  EXPECT_EQ(GetRomImageSize(), image.Data.size());
  EXPECT_EQ(GetQzImageSize(), 0u);
}

// ---------------------------------------------------------------------------
// "$FID" of the file

TEST_F(RomFileTest, FileFidMustBeStructVersion4) {
  for (const u8 version : {u8{3}, u8{4}, u8{5}}) {
    SCOPED_TRACE(+version);
    TestImage image(0x2000);
    image.PlaceFidFile(0x400, "FILEID01", 0x33, false, version);
    const u32 found = FindFileFidOffset(image.Data(), image.Size());
    EXPECT_EQ(found, version == 4 ? 0x400 + kTestFidRecordOffset : 0u);
    EXPECT_EQ(CopyFileFid(image.Data(), image.Size()) != nullptr, version == 4);
  }
  // A record whose Size leaves the image is not copied.
  TestImage cut(0x400 + kTestFidRecordOffset + 40);
  cut.PlaceFidFile(0x400, "FILEID01", 0x33, false, 4, 80);
  EXPECT_NE(FindFileFidOffset(cut.Data(), cut.Size()), 0u);
  EXPECT_EQ(CopyFileFid(cut.Data(), cut.Size()), nullptr);
}

// ---------------------------------------------------------------------------
// Holes of the file

TEST_F(RomFileTest, FileHolesAreFoundWhereTheBuilderPutThem) {
  RomBuildOptions options;
  options.RomHoles = 0x8421;
  RomImage image = Built(options);
  ASSERT_EQ(image.Holes.size(), 4u);
  SetRomImageData(image.Data.data());
  SetRomImageSize(static_cast<u32>(image.Data.size()));
  EXPECT_TRUE(FindFileRomHoles(image.Data.data()));
  ASSERT_EQ(GetFileRomHoleCount(), 4u);
  const RomHoleRecord* rows = GetRomHoleTable() + kFileRomHoleFirstRow;
  for (u32 i = 0; i < image.Holes.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].RomOffset, image.Holes[i].Offset);
    EXPECT_EQ(rows[i].Size, image.Holes[i].Size);
    const EFI_GUID name = RomHoleGuid(image.Holes[i].Index);
    EXPECT_EQ(memcmp(&rows[i].Name, &name, sizeof name), 0);
  }
  // The system's rows are not the file's.
  EXPECT_EQ(GetRomHoleTable()[0].RomOffset, 0u);
  ASSERT_EQ(FileHasSlpHoles(), 1);
  for (u32 i = 0; i < kSlpHoleRows; i++) {
    EXPECT_EQ(GetFileSlpHoleTable()[i].RomOffset, image.SlpHoles[i].Offset);
  }

  // Without holes (and without a block table, so without non-critical
  // runs) there is nothing to keep.
  options.RomHoles = 0;
  options.SlpHoles = false;
  image = Built(options);
  SetRomImageData(image.Data.data());
  SetRomImageSize(static_cast<u32>(image.Data.size()));
  EXPECT_FALSE(FindFileRomHoles(image.Data.data()));
  EXPECT_EQ(GetFileRomHoleCount(), 0u);
  EXPECT_EQ(FileHasSlpHoles(), 0);
}

// ---------------------------------------------------------------------------
// EC image

ByteVector EcImage(u8 skipFirst256, u8 oemSub) {
  ByteVector image(0x800, 0);
  for (size_t i = 0; i < image.size(); i++) {
    image[i] = static_cast<u8>(i * 13 + 5);
  }
  RomEcImageHeader header = {};
  memcpy(header.Signature, "$ZOREC", 6);
  header.SkipFirst256 = skipFirst256;
  header.CoreVersion = 0x45;  // 1.05
  header.OemVersion = 0x8C;   // 2.12
  header.OemSubVersion = oemSub;
  PutBytes(&image, 0x300, &header, sizeof header);
  u16 sum = 0;
  for (size_t i = skipFirst256 != 0 ? 256 : 0; i < image.size(); i++) {
    if (i != 0x30A && i != 0x30B) {
      sum = static_cast<u16>(sum + image[i]);
    }
  }
  PutBytes(&image, 0x30A, &sum, 2);
  return image;
}

TEST_F(RomFileTest, EcImageHeaderAndChecksum) {
  struct Case {
    const char* Name;
    u8 Skip;
    u8 OemSub;
    size_t Changed;  // a byte changed after the sum was taken; 0: none
    u8 Valid;
    const char* Output;  // behind the checksum line
  };
  const Case cases[] = {
      {"sound", 0, 0, 0, 1, " - Core Version: 1.05\n - OEM Version: 2.12\n - EC File checking ........ ok\n"},
      {"with sub-version", 0, 7, 0, 1,
       " - Core Version: 1.05\n - OEM Version: 2.12.07\n - EC File checking ........ ok\n"},
      {"changed byte", 0, 0, 0x500, 0, " - Core Version: 1.05\n - OEM Version: 2.12\n"},
      {"skipped head ignores its bytes", 1, 0, 0x10, 1,
       " - Core Version: 1.05\n - OEM Version: 2.12\n - EC File checking ........ ok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ByteVector image = EcImage(c.Skip, c.OemSub);
    const u16 sum = static_cast<u16>(image[0x30A] | image[0x30B] << 8);
    if (c.Changed != 0) {
      image[c.Changed]++;
    }
    mConsole.Output.clear();
    RomEcImageHeader header = {};
    u8 found = 0;
    EXPECT_EQ(CheckEcImage(image.data(), static_cast<u32>(image.size()), &header, &found), c.Valid);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(header.Checksum, sum);
    char checksumLine[32];
    snprintf(checksumLine, sizeof checksumLine, " - CheckSum: 0x%04X\n", sum);
    EXPECT_EQ(mConsole.Output, checksumLine + std::string(c.Output));
  }
  // A "$ZOREC" without its zero byte is no header.
  ByteVector image = EcImage(0, 0);
  image[0x306] = 1;
  RomEcImageHeader header = {};
  u8 found = 1;
  EXPECT_EQ(CheckEcImage(image.data(), static_cast<u32>(image.size()), &header, &found), 0);
  EXPECT_EQ(found, 0);
}

}  // namespace
