// The PE/COFF reader, the Authenticode regions, the certificate table walk
// and the signature list walk over small images and databases made here:
// headers past the buffer, the region limit, sections outside the file,
// malformed certificate entries and signature lists.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <vector>

#include "PeBuilder.h"
#include "PeImage.h"
#include "SignatureList.h"

namespace KIV_TEST_FILE {

// Tests the PE/COFF reader, the Authenticode hash regions, the certificate table walk and the
// signature list walk, each over byte buffers built fresh per case by BuildPe, CertEntry or
// ListBytes. Most cases build a well-formed image, change one field, and compare the returned
// status or counts with what the case expects. ReadPeImageInfo must succeed before
// BuildAuthenticodeRegions or StartCertificateWalk is called, so those tests assert it first. The
// signature list tests instead call NextSignatureList until it returns false, then read the walk's
// Malformed flag.
TEST(PeImageReader, HeadersAndTheirLimits) {
  // Pe32Layout is compared only for cases expected to succeed.
  struct Case {
    const char* Name;
    std::function<std::vector<u8>()> Image;
    EFI_STATUS Expected;
    bool Pe32Layout;
  };
  const Case cases[] = {
      {"PE32+", [] { return BuildPe({}); }, EFI_SUCCESS, false},
      {"PE32", [] { return BuildPe({.Magic = kPeMagicPe32, .Machine = 0x14C}); }, EFI_SUCCESS, true},
      {"PE32 magic on the 0x200 machine keeps the PE32+ offsets",
       [] { return BuildPe({.Magic = kPeMagicPe32, .Machine = kPeMachineIa64}); }, EFI_SUCCESS, false},
      {"63 bytes",
       [] {
         // The 4-byte e_lfanew at 0x3C ends at byte 64, so a 63-byte image cannot hold it.
         std::vector<u8> image = BuildPe({});
         image.resize(63);
         return image;
       },
       EFI_INVALID_PARAMETER, false},
      {"e_lfanew leaves fewer than 248 bytes",
       [] {
         std::vector<u8> image = BuildPe({});
         // Points e_lfanew at size - 247, leaving 247 bytes from there, one short of the 248 the
         // reader needs.
         PePut32(image, 0x3C, static_cast<u32>(image.size() - 247));
         return image;
       },
       EFI_INVALID_PARAMETER, false},
      {"e_lfanew beyond 4 GiB arithmetic",
       [] {
         std::vector<u8> image = BuildPe({});
         // 0xFFFFFFF0 + 248 = 0x1000000E8, which does not fit in 32 bits; the reader must refuse
         // rather than wrap to a small offset.
         PePut32(image, 0x3C, 0xFFFFFFF0u);
         return image;
       },
       EFI_INVALID_PARAMETER, false},
      {"no PE signature",
       [] {
         std::vector<u8> image = BuildPe({});
         // Changes the second signature byte, so the signature no longer matches.
         image[kPeTestLfanew + 1] = 'F';
         return image;
       },
       EFI_INVALID_PARAMETER, false},
      {"no MZ: the PE header at 0",
       [] {
         std::vector<u8> image = BuildPe({});
         // Drops everything before the PE header so it starts at offset 0; success shows the
         // reader then looks for the header at 0.
         image.erase(image.begin(), image.begin() + kPeTestLfanew);
         return image;
       },
       EFI_SUCCESS, false},
  };
  for (const Case& test : cases) {
    const std::vector<u8> image = test.Image();
    PeImageInfo info{};
    // info is only meaningful when the call succeeds, so the layout check below is guarded.
    EXPECT_EQ(ReadPeImageInfo(ByteReader(image.data(), image.size()), &info), test.Expected) << test.Name;
    if (test.Expected == EFI_SUCCESS) {
      EXPECT_EQ(info.Pe32Layout, test.Pe32Layout) << test.Name;
    }
  }
}

// Region counts in these cases: three header regions when the security directory entry exists, two
// when it does not, one per section with raw data, and one more for bytes the sections leave
// uncovered. 27 regions pass and 28 are refused with EFI_UNSUPPORTED.
TEST(PeImageReader, AuthenticodeRegionsCoverAllButTheExcludedFields) {
  struct Case {
    const char* Name;
    PeShape Shape;
    // Change edits the built image before it is read; Shape is passed so it can find header
    // offsets.
    std::function<void(std::vector<u8>&, const PeShape&)> Change;
    EFI_STATUS Expected;
    u32 Regions;
  };
  const auto none = [](std::vector<u8>&, const PeShape&) {};
  // A single signed-data entry with 20 payload bytes, reused as the certificate table by several
  // cases.
  const std::vector<u8> table = CertEntry(WIN_CERT_TYPE_PKCS_SIGNED_DATA, std::vector<u8>(20, 0xAA));
  const Case cases[] = {
      {"signed, two sections", {.CertTable = table}, none, EFI_SUCCESS, 5},
      {"unsigned, two sections", {}, none, EFI_SUCCESS, 5},
      {"four directories: two header regions", {.RvaCount = 4}, none, EFI_SUCCESS, 4},
      {"24 sections with raw data and the directory: 27 regions",
       {.Sections = 24, .CertTable = table},
       none,
       EFI_SUCCESS,
       27},
      {"25 sections with raw data and the directory reach the limit",
       {.Sections = 25, .CertTable = table},
       none,
       EFI_UNSUPPORTED,
       0},
      {"25 sections without the directory: 27 regions", {.Sections = 25, .RvaCount = 4}, none, EFI_SUCCESS, 27},
      // Its bytes are not lost: what the sections do not cover is hashed
      // after them.
      {"a section without raw data is not a region",
       {.Sections = 3},
       [](std::vector<u8>& image, const PeShape& shape) { PePut32(image, SectionTableOffset(shape) + 40 + 16, 0); },
       EFI_SUCCESS,
       6},
      {"a section past the file",
       {},
       [](std::vector<u8>& image, const PeShape& shape) {
         // Offset 20 in a 40-byte section header is PointerToRawData; the second section's data is
         // moved to 0x100 bytes before the end so its raw size runs past the file.
         PePut32(image, SectionTableOffset(shape) + 40 + 20, static_cast<u32>(image.size() - 0x100));
       },
       EFI_INVALID_PARAMETER,
       0},
      {"a section table past the file",
       {},
       [](std::vector<u8>& image, const PeShape&) { PePut16(image, kPeTestLfanew + 6, 0xFFFF); },
       EFI_INVALID_PARAMETER,
       0},
      {"a certificate table larger than what follows the sections",
       {.CertTable = table},
       [&table](std::vector<u8>& image, const PeShape& shape) {
         // Offset 4 of the directory entry is its Size; one byte more than the real table makes it
         // overrun the end of the file.
         PePut32(image, SecurityEntryOffset(shape) + 4, static_cast<u32>(table.size() + 1));
       },
       EFI_INVALID_PARAMETER,
       0},
      {"SizeOfHeaders before the directory entry",
       {},
       [](std::vector<u8>& image, const PeShape& shape) {
         // Offset 60 in the optional header is SizeOfHeaders; setting it to the entry's offset
         // makes the headers end before the excluded entry.
         PePut32(image, OptionalOffset() + 60, SecurityEntryOffset(shape));
       },
       EFI_INVALID_PARAMETER,
       0},
      {"an unknown optional-header magic",
       {},
       [](std::vector<u8>& image, const PeShape&) { PePut16(image, OptionalOffset(), 0x107); },
       EFI_UNSUPPORTED,
       0},
  };
  for (const Case& test : cases) {
    std::vector<u8> image = BuildPe(test.Shape);
    test.Change(image, test.Shape);
    const ByteReader reader(image.data(), image.size());
    PeImageInfo info{};
    // The changes aim at the region builder, so the header read must still pass; ASSERT stops the
    // test if it does not.
    ASSERT_EQ(ReadPeImageInfo(reader, &info), EFI_SUCCESS) << test.Name;
    AuthenticodeRegions regions{};
    EXPECT_EQ(BuildAuthenticodeRegions(reader, info, &regions), test.Expected) << test.Name;
    if (test.Expected != EFI_SUCCESS) {
      continue;
    }
    EXPECT_EQ(regions.Count, test.Regions) << test.Name;
    // Everything but the CheckSum, the directory entry and the table.
    u64 hashed = 0;
    // Every region must lie inside the image, and their lengths are summed for the check below.
    for (u32 index = 0; index < regions.Count; index++) {
      hashed += regions.Length[index];
      ASSERT_TRUE(reader.Contains(regions.Offset[index], regions.Length[index])) << test.Name;
    }
    // The security entry is directory index 4, so it is present only when there are more than four
    // entries.
    const bool entry = test.Shape.RvaCount > 4;
    // Hashed bytes equal the file minus the 4-byte CheckSum, the 8-byte entry when present, and
    // the certificate table.
    EXPECT_EQ(hashed, image.size() - 4 - (entry ? 8 : 0) - test.Shape.CertTable.size()) << test.Name;
  }
}

TEST(PeImageReader, SectionsAreHashedInFileOrder) {
  std::vector<u8> image = BuildPe({.Sections = 3});
  // Must equal the shape passed to BuildPe, since the offsets below are computed from it.
  const PeShape shape{.Sections = 3};
  const u32 headers = HeadersSize(shape);
  // Table order: third, first, second place in the file; two claim the
  // same place and keep their table order.
  const u32 places[] = {headers + 2 * kPeTestSectionSize, headers, headers};
  for (u32 index = 0; index < 3; index++) {
    PePut32(image, SectionTableOffset(shape) + index * kPeSectionHeaderSize + 20, places[index]);
    // Raw sizes are size/1, size/2 and size/3, so each region can be matched to its section by
    // length.
    PePut32(image, SectionTableOffset(shape) + index * kPeSectionHeaderSize + 16, kPeTestSectionSize / (index + 1));
  }
  const ByteReader reader(image.data(), image.size());
  PeImageInfo info{};
  ASSERT_EQ(ReadPeImageInfo(reader, &info), EFI_SUCCESS);
  AuthenticodeRegions regions{};
  ASSERT_EQ(BuildAuthenticodeRegions(reader, info, &regions), EFI_SUCCESS);
  // Three header regions, three sections and one region for the rest of the file.
  ASSERT_EQ(regions.Count, 3u + 3u + 1u);
  EXPECT_EQ(regions.Offset[3], headers);
  EXPECT_EQ(regions.Length[3], kPeTestSectionSize / 2);
  EXPECT_EQ(regions.Offset[4], headers);
  EXPECT_EQ(regions.Length[4], kPeTestSectionSize / 3);
  EXPECT_EQ(regions.Offset[5], headers + 2 * kPeTestSectionSize);
  // The hashed sum so far stands for the bytes that follow: the rest of the
  // file is hashed from there.
  EXPECT_EQ(regions.Offset[6], headers + kPeTestSectionSize + kPeTestSectionSize / 2 + kPeTestSectionSize / 3);
}

TEST(PeImageReader, CertificateTableWalk) {
  const std::vector<u8> pkcs7(40, 0x30);
  // SignedData counts the PKCS#7 payloads the walk yields; EndedExactly says whether the entries
  // used up the table with nothing left over.
  struct Case {
    const char* Name;
    std::vector<std::vector<u8>> Entries;
    u32 SignedData;
    bool EndedExactly;
  };
  const Case cases[] = {
      {"one PKCS#7 entry", {CertEntry(WIN_CERT_TYPE_PKCS_SIGNED_DATA, pkcs7)}, 1, true},
      {"two entries, the GUID form with the PKCS#7 type",
       {CertEntry(WIN_CERT_TYPE_PKCS_SIGNED_DATA, pkcs7),
        CertEntry(WIN_CERT_TYPE_EFI_GUID, GuidPayload(kEfiCertTypePkcs7Guid, pkcs7))},
       2,
       true},
      {"a GUID entry of another type is skipped",
       {CertEntry(WIN_CERT_TYPE_EFI_GUID, GuidPayload(kEfiCertX509Guid, pkcs7)),
        CertEntry(WIN_CERT_TYPE_PKCS_SIGNED_DATA, pkcs7)},
       1,
       true},
      {"another type is skipped",
       {CertEntry(0x0001, pkcs7), CertEntry(WIN_CERT_TYPE_PKCS_SIGNED_DATA, pkcs7)},
       1,
       true},
      {"a PKCS#7 entry of 8 bytes stops the walk",
       {CertEntry(WIN_CERT_TYPE_PKCS_SIGNED_DATA, {}, 8), std::vector<u8>(8, 0)},
       0,
       false},
      {"a GUID entry of 24 bytes stops the walk",
       {CertEntry(WIN_CERT_TYPE_EFI_GUID, GuidPayload(kEfiCertTypePkcs7Guid, {}))},
       0,
       false},
      {"an entry longer than the table", {CertEntry(WIN_CERT_TYPE_PKCS_SIGNED_DATA, pkcs7, 4096)}, 0, false},
      {"8 bytes after the last entry",
       {CertEntry(WIN_CERT_TYPE_PKCS_SIGNED_DATA, pkcs7), std::vector<u8>(8, 0)},
       1,
       false},
      {"an entry of another type shorter than its header", {CertEntry(0x0001, pkcs7, 4)}, 0, false},
  };
  for (const Case& test : cases) {
    PeShape shape;
    // The entries are concatenated with no gap to form the certificate table.
    for (const std::vector<u8>& entry : test.Entries) {
      shape.CertTable.insert(shape.CertTable.end(), entry.begin(), entry.end());
    }
    const std::vector<u8> image = BuildPe(shape);
    const ByteReader reader(image.data(), image.size());
    PeImageInfo info{};
    ASSERT_EQ(ReadPeImageInfo(reader, &info), EFI_SUCCESS) << test.Name;
    PeCertificateWalk walk{};
    ASSERT_EQ(StartCertificateWalk(reader, info, &walk), EFI_SUCCESS) << test.Name;
    u32 found = 0;
    ByteReader data;
    while (NextSignedData(reader, &walk, &data)) {
      // Each yielded payload must be exactly the 40 PKCS#7 bytes, without the entry header or, in
      // the GUID form, the GUID.
      EXPECT_TRUE(data.Matches(0, pkcs7.data(), pkcs7.size())) << test.Name;
      EXPECT_EQ(data.Size(), pkcs7.size()) << test.Name;
      found++;
    }
    EXPECT_EQ(found, test.SignedData) << test.Name;
    EXPECT_EQ(CertificateWalkEndedExactly(walk), test.EndedExactly) << test.Name;
  }
}

TEST(PeImageReader, CertificateTablePastTheImageIsRefused) {
  PeShape shape{.CertTable = CertEntry(WIN_CERT_TYPE_PKCS_SIGNED_DATA, std::vector<u8>(40, 1))};
  std::vector<u8> image = BuildPe(shape);
  // The table lies at the end of the file, so removing one byte leaves it overrunning the image
  // while the headers still read.
  image.resize(image.size() - 1);
  const ByteReader reader(image.data(), image.size());
  PeImageInfo info{};
  ASSERT_EQ(ReadPeImageInfo(reader, &info), EFI_SUCCESS);
  PeCertificateWalk walk{};
  EXPECT_EQ(StartCertificateWalk(reader, info, &walk), EFI_INVALID_PARAMETER);
}

// Builds one EFI_SIGNATURE_LIST header from the given fields, then fills or cuts to total bytes;
// listSize is not forced to match total, so the length checks can be tested.
std::vector<u8> ListBytes(const EFI_GUID& type, u32 listSize, u32 headerSize, u32 signatureSize, size_t total) {
  const EFI_SIGNATURE_LIST header{type, listSize, headerSize, signatureSize};
  std::vector<u8> bytes(reinterpret_cast<const u8*>(&header), reinterpret_cast<const u8*>(&header) + sizeof(header));
  // A total below the header size truncates the header itself.
  bytes.resize(total, 0x5A);
  return bytes;
}

TEST(SignatureListWalk, WellFormedListsOnly) {
  // Lists counts yielded lists, FirstEntries is the first list's EntryCount, and Malformed is the
  // walk's flag after it stops.
  struct Case {
    const char* Name;
    std::vector<u8> Data;
    u32 Lists;
    u32 FirstEntries;
    bool Malformed;
  };
  // The header is 28 bytes: a 16-byte GUID and three 32-bit sizes. 28 + 96 bytes with
  // SignatureSize 48 hold two entries; 28 + 60 holds one, and the 12 bytes left over are ignored.
  const Case cases[] = {
      {"two entries of 48 bytes", ListBytes(EFI_CERT_SHA256_GUID, 28 + 96, 0, 48, 28 + 96), 1, 2, false},
      {"a signature header before the entries", ListBytes(EFI_CERT_SHA256_GUID, 28 + 8 + 48, 8, 48, 28 + 8 + 48), 1, 1,
       false},
      {"a partial entry is not counted", ListBytes(EFI_CERT_SHA256_GUID, 28 + 60, 0, 48, 28 + 60), 1, 1, false},
      {"signature size 0", ListBytes(EFI_CERT_SHA256_GUID, 28 + 48, 0, 0, 28 + 48), 0, 0, true},
      {"signature size of an owner alone", ListBytes(EFI_CERT_SHA256_GUID, 28 + 48, 0, 16, 28 + 48), 0, 0, true},
      {"list size past the data", ListBytes(EFI_CERT_SHA256_GUID, 28 + 96, 0, 48, 28 + 95), 0, 0, true},
      {"list size under its header", ListBytes(EFI_CERT_SHA256_GUID, 20, 0, 48, 28 + 48), 0, 0, true},
      {"signature header past the list", ListBytes(EFI_CERT_SHA256_GUID, 28 + 48, 0xFFFFFFF0u, 48, 28 + 48), 0, 0,
       true},
      {"a header cut short", ListBytes(EFI_CERT_SHA256_GUID, 28 + 48, 0, 48, 27), 0, 0, true},
  };
  for (const Case& test : cases) {
    SignatureListWalk walk = StartSignatureListWalk(ByteReader(test.Data.data(), test.Data.size()));
    SignatureListView list{};
    u32 lists = 0;
    u32 firstEntries = 0;
    while (NextSignatureList(&walk, &list)) {
      // Only the first list is checked: all its counted entries must lie within the data.
      if (lists++ == 0) {
        firstEntries = list.EntryCount;
        EXPECT_TRUE(
            walk.Data.Contains(list.EntryOffset(0), static_cast<u64>(list.EntryCount) * list.Header.SignatureSize))
            << test.Name;
      }
    }
    EXPECT_EQ(lists, test.Lists) << test.Name;
    EXPECT_EQ(firstEntries, test.FirstEntries) << test.Name;
    EXPECT_EQ(walk.Malformed, test.Malformed) << test.Name;
  }
}

TEST(SignatureListWalk, AMalformedListEndsTheWalk) {
  // SignatureSize 20 minus the 16-byte owner GUID leaves DataSize 4.
  std::vector<u8> data = ListBytes(kEfiCertX509Guid, 28 + 20, 0, 20, 28 + 20);
  // SignatureSize 0 makes this second list malformed, so the valid SHA-256 list after it is never
  // reached.
  const std::vector<u8> bad = ListBytes(kEfiCertX509Guid, 28 + 20, 0, 0, 28 + 20);
  const std::vector<u8> good = ListBytes(EFI_CERT_SHA256_GUID, 28 + 48, 0, 48, 28 + 48);
  data.insert(data.end(), bad.begin(), bad.end());
  data.insert(data.end(), good.begin(), good.end());
  SignatureListWalk walk = StartSignatureListWalk(ByteReader(data.data(), data.size()));
  SignatureListView list{};
  ASSERT_TRUE(NextSignatureList(&walk, &list));
  EXPECT_EQ(list.DataSize, 4u);
  EXPECT_FALSE(NextSignatureList(&walk, &list));
  // Once malformed, the walk keeps returning false instead of going on to later lists.
  EXPECT_FALSE(NextSignatureList(&walk, &list));
  EXPECT_TRUE(walk.Malformed);
}

}  // namespace KIV_TEST_FILE
