// The ROM layout's decisions on tables and images held in memory: the runs
// and NcbRun rows of a block table, the volume locator and the FFS walk of
// the hole scan (with one fault at a time), the hole names, and the "$FID"
// search and choice. The flash read, the E0000h segment and the password
// step run against the simulated machine (RomLayoutSimTest.cpp).
#include "RomLayout.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "FakePlatform.h"
#include "FlashIfc.h"
#include "InitBiosInfo.h"
#include "OptionState.h"
#include "RomImageBytes.h"
#include "SmiBuffer.h"

namespace KIV_TEST_FILE {

// The rows the fake firmware answers the ROM information with.
std::vector<BlockInfo> mRows;

void RowsFirmware(u8 value, u8* buffer) {
  if (value != SMI_ROM_INFO || buffer == nullptr) {
    return;
  }
  u32 total = 0;
  for (const BlockInfo& row : mRows) {
    total += row.BlockSize;
  }
  const ROMInfo head = {total, 0, 12, static_cast<u16>(mRows.size()), 0, 0};
  memcpy(buffer, &head, sizeof head);
  memcpy(buffer + sizeof head, mRows.data(), mRows.size() * sizeof(BlockInfo));
}

class RomLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mPlatform.Firmware = RowsFirmware;
    InitSystemRomLayout();
  }

  // The block table of rows of the given types, each size bytes, from 0.
  void UseTable(const std::vector<u8>& types, u32 size = 0x10000) {
    mRows.clear();
    for (size_t i = 0; i < types.size(); i++) {
      mRows.push_back({static_cast<u32>(i) * size, size, types[i]});
    }
    ASSERT_EQ(AllocSmiBuffer(), KIV_SUCCESS);
    ASSERT_EQ(InitBiosInfo(), KIV_SUCCESS);
  }

  FakePlatform mPlatform;
  FakePlatformScope mScope{&mPlatform};
};

// ---------------------------------------------------------------------------
// Runs and NcbRun rows

struct RunRow {
  u8 Type;
  u32 Start;
  u32 Size;
};
struct NcbRow {
  u8 Type;
  u32 Start;
  u32 Size;
};

std::vector<RunRow> AllRuns() {
  std::vector<RunRow> runs;
  for (u32 i = 0; i < GetAllRunCount(); i++) {
    runs.push_back({GetAllRunType(i), GetAllRunStart(i), GetAllRunSize(i)});
  }
  return runs;
}
std::vector<NcbRow> NcbRows() {
  std::vector<NcbRow> rows;
  for (u32 i = 0; i < GetNcbRunCount(); i++) {
    rows.push_back({GetNcbRunType(i), GetNcbRunStart(i), GetNcbRunSize(i)});
  }
  return rows;
}
bool operator==(const RunRow& a, const RunRow& b) { return a.Type == b.Type && a.Start == b.Start && a.Size == b.Size; }
bool operator==(const NcbRow& a, const NcbRow& b) { return a.Type == b.Type && a.Start == b.Start && a.Size == b.Size; }
void PrintTo(const RunRow& r, std::ostream* os) { *os << "{" << +r.Type << ", " << r.Start << ", " << r.Size << "}"; }
void PrintTo(const NcbRow& r, std::ostream* os) { *os << "{" << +r.Type << ", " << r.Start << ", " << r.Size << "}"; }

constexpr u32 K = 0x10000;

// What one scan found.
struct HoleScanRows {
  RomHoleRecord Holes[kRomHoleRows] = {};
  RomHoleRecord Slp[kSlpHoleRows] = {};
  u32 HoleCount = 0;
  u32 SlpCount = 0;
};

HoleScanRows ScanHoles(const u8* image, u32 imageSize, u32 start, u32 length) {
  HoleScanRows rows;
  RomHoleScan scan = {rows.Holes, 0, rows.Slp, 0};
  ScanVolumesForRomHoles(image, imageSize, start, length, &scan);
  rows.HoleCount = scan.HoleCount;
  rows.SlpCount = scan.SlpCount;
  return rows;
}

TEST_F(RomLayoutTest, RunsAndNcbRows) {
  struct Case {
    const char* Name;
    std::vector<u8> Types;
    std::vector<RunRow> Runs;
    std::vector<NcbRow> Ncb;
  };
  const std::vector<Case> cases = {
      {"boot, main, NVRAM, main: two main runs",
       {0, 1, 1, 2, 1},
       {{0, 0, K}, {1, K, 2 * K}, {2, 3 * K, K}, {1, 4 * K, K}},
       {}},
      {"non-critical types 0x80, 0x81, 0x80: three rows",
       {0x80, 0x81, 0x80},
       {{0x80, 0, K}, {0x81, K, K}, {0x80, 2 * K, K}},
       {{0x80, 0, K}, {0x81, K, K}, {0x80, 2 * K, K}}},
      {"0x80, NVRAM, 0x80: one row over both",
       {0x80, 2, 0x80},
       {{0x80, 0, K}, {2, K, K}, {0x80, 2 * K, K}},
       {{0x80, 0, 2 * K}}},
      {"one row", {1}, {{1, 0, K}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetSystemRomLayout();
    FreeBiosInfo();
    UseTable(c.Types);
    EXPECT_EQ(AllRuns(), c.Runs);
    EXPECT_EQ(NcbRows(), c.Ncb);
    EXPECT_EQ(GetLayoutTotalSize(), c.Types.size() * K);
  }
}

TEST_F(RomLayoutTest, GroupsFlagsAndEcRange) {
  UseTable({2, 2, 3, 3, 0x80, 74, 126, 6, 1, 0, 0});
  EXPECT_EQ(HasFtBackupBlock(), 0);  // read without building
  EXPECT_EQ(GetNvramRunCount(), 1u);
  EXPECT_EQ(GetNvramRunSize(0), 2 * K);
  EXPECT_EQ(GetNvramRunFirstBlock(0), 0);
  EXPECT_EQ(GetEcRunCount(), 1u);
  EXPECT_EQ(GetEcRunStart(0), 2 * K);
  EXPECT_EQ(GetOaRunStart(0), 5 * K);
  EXPECT_EQ(GetType6RunStart(0), 7 * K);
  EXPECT_EQ(GetMainBlockRunFirstBlock(0), 8);
  EXPECT_EQ(GetBootBlockRunCount(), 1u);
  EXPECT_EQ(GetBootBlockRunStart(0), 9 * K);
  EXPECT_EQ(GetBootBlockRunSize(0), 2 * K);
  EXPECT_EQ(GetBootBlockRunFirstBlock(0), 9);
  const LayoutRun* boot = GetLayoutRun(LayoutGroup::Boot, 0);
  ASSERT_NE(boot, nullptr);
  EXPECT_EQ(boot->LastBlock, 10);
  EXPECT_EQ(GetLayoutRunCount(LayoutGroup::NonCritical), 1u);
  EXPECT_EQ(GetLayoutRunCount(LayoutGroup::FaultTolerance), 1u);
  EXPECT_EQ(HasEcBlock(), 1);
  EXPECT_EQ(HasOaBlock(), 1);
  EXPECT_EQ(HasFtBackupBlock(), 1);
  EXPECT_EQ(GetLayoutRun(LayoutGroup::Boot, 1), nullptr);
  u32 start = 0;
  u32 size = 0;
  EXPECT_TRUE(GetEcBlockRange(&start, &size));
  EXPECT_EQ(start, 2 * K);
  EXPECT_EQ(size, 2 * K);
}

TEST_F(RomLayoutTest, NoEcBlockAndSeventeenNcbChanges) {
  std::vector<u8> types;
  for (u32 i = 0; i < 17; i++) {
    types.push_back(static_cast<u8>(0x80 + (i % 2)));
  }
  UseTable(types);
  // Further changes open no row and add to none.
  EXPECT_EQ(GetNcbRunCount(), kNcbRunRows);
  EXPECT_EQ(GetNcbRunSize(15), K);
  EXPECT_EQ(GetNcbRunStart(15), 15 * K);
  u32 start = 0;
  u32 size = 1;
  EXPECT_FALSE(GetEcBlockRange(&start, &size));
  EXPECT_EQ(start, kNoEcBlock);
  EXPECT_EQ(size, 0u);
}

// ---------------------------------------------------------------------------
// Volumes and the FFS walk

TEST_F(RomLayoutTest, HoleNames) {
  for (u32 n = 0; n < 16; n++) {
    EXPECT_EQ(MatchRomHoleGuid(RomHoleGuid(n)), ROM_HOLE) << n;
  }
  EXPECT_EQ(HasSlpRomHole(), 0);
  EXPECT_EQ(MatchRomHoleGuid(kTestSlpGuids[1]), SLP_HOLE);
  EXPECT_EQ(HasSlpRomHole(), 1);
  // The first field in range is not enough, nor a number past hole 15.
  EFI_GUID other = RomHoleGuid(3);
  other.Data4[7] ^= 1;
  EXPECT_EQ(MatchRomHoleGuid(other), ROM_HOLE_NONE);
  EXPECT_EQ(MatchRomHoleGuid(RomHoleGuid(16)), ROM_HOLE_NONE);
  EXPECT_EQ(MatchRomHoleGuid(kTestFileGuid), ROM_HOLE_NONE);
}

// Two volumes: the first with hole 0 of FFS size 0x1234 and hole 5 behind
// it, and an SLP hole; the second with hole 2.
TestImage TwoVolumeImage() {
  TestImage image(0x20000);
  image.PlaceVolume(
      0x1000, kTestFs2Guid,
      {{RomHoleGuid(0), 0x1234}, {RomHoleGuid(5), 0x100}, {kTestFileGuid, 0x40}, {kTestSlpGuids[0], 0x80}});
  image.PlaceVolume(0x8000, kTestFs3Guid, {{kTestFileGuid, 0x200}, {RomHoleGuid(2), 0x30}});
  return image;
}

TEST_F(RomLayoutTest, LocatorAndHoleScan) {
  const TestImage image = TwoVolumeImage();
  FirmwareVolumeList list;
  ListInit(&list);
  ASSERT_TRUE(CollectFirmwareVolumes(image.Data(), image.Size(), &list));
  ASSERT_EQ(ListCount(&list), 2u);
  EXPECT_EQ(ListGetAt(&list, 0)->Offset, 0x1000u);
  EXPECT_EQ(ListGetAt(&list, 0)->Length, image.Volumes[0].Length);
  EXPECT_EQ(ListGetAt(&list, 0)->HeaderLength, kTestHeaderLength);
  EXPECT_EQ(ListGetAt(&list, 1)->Offset, 0x8000u);
  ListClear(&list);

  const HoleScanRows found = ScanHoles(image.Data(), image.Size(), 0x1000, image.Volumes[0].Length);
  ASSERT_EQ(found.HoleCount, 2u);
  ASSERT_EQ(found.SlpCount, 1u);
  EXPECT_EQ(found.Holes[0].RomOffset, 0x1000 + kTestHeaderLength);
  EXPECT_EQ(found.Holes[0].Size, 0x1234u);
  EXPECT_EQ(found.Holes[0].Kind, u32{ROM_HOLE});
  // The next file starts at the size aligned up to 8.
  EXPECT_EQ(found.Holes[1].RomOffset, found.Holes[0].RomOffset + 0x1238);
  EXPECT_EQ(found.Holes[1].Name.Data1, RomHoleGuid(5).Data1);
  EXPECT_EQ(found.Slp[0].Kind, u32{SLP_HOLE});
  EXPECT_EQ(found.Slp[0].PeerOffset, 0u);
}

TEST_F(RomLayoutTest, SystemHolesAgainstNcbRows) {
  UseTable({0x80, 1, 1});
  TestImage image = TwoVolumeImage();
  image.Resize(GetLayoutTotalSize());
  EXPECT_TRUE(FindSystemRomHoles(image.Data()));
  EXPECT_EQ(GetSystemRomHoleCount(), 3u);
  EXPECT_EQ(GetRomHoleTable()[2].RomOffset, image.Volumes[1].Offset + kTestHeaderLength + 0x200);
  EXPECT_EQ(SystemHasSlpHoles(), 0);
  EXPECT_EQ(GetSystemSlpHoleTable()[0].Kind, u32{SLP_HOLE});
  EXPECT_EQ(ListCount(GetSystemVolumeList()), 2u);
  EXPECT_EQ(HasOaNotifyFile(), 0);
}

TEST_F(RomLayoutTest, SeventeenHolesAreCountedNotStored) {
  UseTable({1, 1});
  TestImage image(GetLayoutTotalSize());
  std::vector<TestFile> files;
  for (u32 n = 0; n < 16; n++) {
    files.push_back({RomHoleGuid(n), 0x40});
  }
  image.PlaceVolume(0, kTestFs2Guid, files);
  image.PlaceVolume(
      0x4000, kTestFs2Guid,
      {{RomHoleGuid(0), 0x40}, {kTestSlpGuids[0], 0x40}, {kTestSlpGuids[1], 0x40}, {kTestOaNotifyGuid, 0x40}});
  EXPECT_FALSE(FindSystemRomHoles(image.Data()));
  EXPECT_EQ(GetSystemRomHoleCount(), 17u);
  EXPECT_EQ(GetRomHoleTable()[15].Name.Data1, RomHoleGuid(15).Data1);
  EXPECT_EQ(GetRomHoleTable()[16].Kind, 0u);  // the file's rows stay clear
  EXPECT_EQ(SystemHasSlpHoles(), 1);
  EXPECT_EQ(HasOaNotifyFile(), 1);
}

// Sixteen or more holes in one volume: the scan goes on past them, so the
// SLP holes behind them are found, on the system's side and the file's,
// and a seventeenth hole is counted (the check refuses it).
TEST_F(RomLayoutTest, SlpHolesBehindSixteenHolesAreFound) {
  UseTable({1, 1});
  for (const u32 holes : {16u, 17u}) {
    SCOPED_TRACE(holes);
    TestImage image(GetLayoutTotalSize());
    std::vector<TestFile> files;
    for (u32 n = 0; n < holes; n++) {
      files.push_back({RomHoleGuid(n % kRomHoleRows), 0x40});
    }
    files.push_back({kTestSlpGuids[0], 0x40});
    files.push_back({kTestSlpGuids[1], 0x40});
    image.PlaceVolume(0, kTestFs2Guid, files);
    EXPECT_EQ(FindSystemRomHoles(image.Data()), holes <= kRomHoleRows);
    EXPECT_EQ(GetSystemRomHoleCount(), holes);
    EXPECT_EQ(SystemHasSlpHoles(), 1);
    EXPECT_EQ(GetSystemSlpHoleTable()[1].Name.Data1, kTestSlpGuids[1].Data1);

    FirmwareVolumeList volumes;
    ListInit(&volumes);
    RomHoleRecord fileHoles[kRomHoleRows];
    RomHoleRecord fileSlp[kSlpHoleRows];
    const RomHoleScan scan = CollectRomHoles(image.Data(), image.Size(), &volumes, fileHoles, fileSlp);
    ListClear(&volumes);
    EXPECT_EQ(scan.HoleCount, holes);
    EXPECT_EQ(scan.SlpCount, kSlpHoleRows);
    EXPECT_EQ(fileHoles[15].Name.Data1, RomHoleGuid(15).Data1);
    EXPECT_EQ(fileSlp[0].RomOffset, fileHoles[15].RomOffset + 0x40 * (holes - 15));
  }
}

TEST_F(RomLayoutTest, BadChecksumCandidateIsSkipped) {
  TestImage image(0x10000);
  image.PlaceVolume(0x100, kTestFs2Guid, {{RomHoleGuid(1), 0x40}});
  image.PlaceVolume(0x2000, kTestFs2Guid, {{RomHoleGuid(7), 0x40}});
  image.Bytes[0x100 + 44] ^= 1;  // the first header no longer sums to zero
  const HoleScanRows found = ScanHoles(image.Data(), image.Size(), 0, image.Size());
  ASSERT_EQ(found.HoleCount, 1u);
  EXPECT_EQ(found.Holes[0].Name.Data1, RomHoleGuid(7).Data1);
}

// One fault at a time in a volume holding hole 0, a plain file and hole 1:
// the locator and the scan end, never read past the image and never stand
// still.
TEST_F(RomLayoutTest, BoundedWalksOverSingleFaults) {
  constexpr u32 kAt = 0x200;
  constexpr u32 kFirstFile = kAt + kTestHeaderLength;
  struct Case {
    const char* Name;
    void (*Break)(TestImage& image);
    u32 Volumes;  // found by CollectFirmwareVolumes
    u32 Holes;    // holes the scan over the whole image finds
  };
  const std::vector<Case> cases = {
      {"intact", [](TestImage&) {}, 1, 2},
      {"FvLength 0", [](TestImage& i) { i.SetFvLength(kAt, 0); }, 0, 0},
      {"FvLength wraps", [](TestImage& i) { i.SetFvLength(kAt, 0xFFFFFF00); }, 0, 0},
      {"FvLength past the image", [](TestImage& i) { i.SetFvLength(kAt, i.Size() - kAt + 8); }, 0, 0},
      {"HeaderLength 0", [](TestImage& i) { i.SetHeaderLength(kAt, 0); }, 0, 0},
      {"HeaderLength past FvLength", [](TestImage& i) { i.SetHeaderLength(kAt, 0xFFF0); }, 0, 0},
      {"file Size 0", [](TestImage& i) { i.SetFileSize(kFirstFile, 0); }, 1, 0},
      {"file Size below its header", [](TestImage& i) { i.SetFileSize(kFirstFile, 23); }, 1, 0},
      {"file Size past the volume", [](TestImage& i) { i.SetFileSize(kFirstFile, 0xFFFFFF); }, 1, 0},
      {"image cut inside the files", [](TestImage& i) { i.Resize(kFirstFile + 0x50); }, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestImage image(0x1000);
    image.PlaceVolume(kAt, kTestFs2Guid, {{RomHoleGuid(0), 0x48}, {kTestFileGuid, 0x100}, {RomHoleGuid(1), 0x40}});
    c.Break(image);
    image.FixChecksum(kAt);
    // An exact-size copy, so that a read past the end is one the sanitizer sees.
    std::vector<u8> exact(image.Bytes);
    FirmwareVolumeList list;
    ListInit(&list);
    (void)CollectFirmwareVolumes(exact.data(), static_cast<u32>(exact.size()), &list);
    EXPECT_EQ(ListCount(&list), c.Volumes);
    ListClear(&list);
    EXPECT_EQ(ScanHoles(exact.data(), static_cast<u32>(exact.size()), 0, 0xFFFFFFFF).HoleCount, c.Holes);
  }
}

TEST_F(RomLayoutTest, LocatorEdges) {
  TestImage image(0x400);
  image.PlaceVolume(0x40, kTestFs2Guid, {{kTestFileGuid, 0x40}});
  FirmwareVolumeRecord volume = {};
  // A search that starts past the GUID finds nothing; one at it finds the
  // header 16 bytes before.
  EXPECT_FALSE(FindFirmwareVolume(image.Data(), image.Size(), 0x51, &volume));
  ASSERT_TRUE(FindFirmwareVolume(image.Data(), image.Size(), 0x50, &volume));
  EXPECT_EQ(volume.Offset, 0x40u);
  EXPECT_FALSE(FindFirmwareVolume(image.Data(), 63, 0, &volume));
  // A file-system GUID below offset 16 has no header before it.
  TestImage low(0x400);
  low.PlaceGuid(8, kTestFs2Guid);
  memcpy(low.Bytes.data() + 8 + 24, "_FVH", 4);
  EXPECT_FALSE(FindFirmwareVolume(low.Data(), low.Size(), 0, &volume));
}

// An image's one volume, holding hole 0, an SLP hole and hole 1, ending at
// or near the image's end: it is listed and its holes are found however
// close to the end it ends, and a hole is taken only when its file ends
// inside the volume; one that runs past it is noted as cut, with its part
// inside the image.
TEST_F(RomLayoutTest, VolumeAtTheImageEndIsScannedToItsEndAndNoFurther) {
  constexpr u32 kAt = 0x100;
  const std::vector<TestFile> files = {{RomHoleGuid(0), 0x40}, {kTestSlpGuids[0], 0x40}, {RomHoleGuid(1), 0x40}};
  struct Case {
    const char* Name;
    u32 Behind;        // image bytes behind the volume as placed
    u32 Shorter;       // taken off the volume's FvLength
    u32 LastFileSize;  // the last hole file's Size; 0: as placed
    u32 Holes;
    u32 CutSize;  // of the last hole's file as noted cut; 0: none
  };
  const std::vector<Case> cases = {
      {"ends at the image's end", 0, 0, 0, 2, 0},
      {"1 byte before the end", 1, 0, 0, 2, 0},
      {"63 bytes before the end", 63, 0, 0, 2, 0},
      {"64 bytes before the end", 64, 0, 0, 2, 0},
      {"65 bytes before the end", 65, 0, 0, 2, 0},
      {"last hole runs past its volume, not past the image", 0x100, 8, 0, 1, 0x40},
      {"last hole runs past its volume, to the image's end", 0x100, 0, 0x140, 1, 0x140},
      {"last hole runs past the image", 0x100, 0, 0x141, 1, 0x140},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestImage image(0x1000);
    image.PlaceVolume(kAt, kTestFs2Guid, files);
    const TestVolume placed = image.Volumes[0];
    image.Resize(placed.Offset + placed.Length + c.Behind);
    if (c.Shorter != 0) {
      image.SetFvLength(kAt, placed.Length - c.Shorter);
      image.FixChecksum(kAt);
    }
    const u32 lastFile = kAt + placed.Length - 0x40;
    if (c.LastFileSize != 0) {
      image.SetFileSize(lastFile, c.LastFileSize);
    }
    // An exact-size copy, so that a read past the end is one the sanitizer sees.
    const std::vector<u8> exact(image.Bytes);
    const u32 size = static_cast<u32>(exact.size());
    FirmwareVolumeList volumes;
    ListInit(&volumes);
    EXPECT_TRUE(CollectFirmwareVolumes(exact.data(), size, &volumes));
    ASSERT_EQ(ListCount(&volumes), 1u);
    EXPECT_EQ(ListGetAt(&volumes, 0)->Offset, kAt);
    RomHoleRecord holes[kRomHoleRows] = {};
    RomHoleRecord slp[kSlpHoleRows] = {};
    const RomHoleScan scan = CollectRomHoles(exact.data(), size, &volumes, holes, slp);
    ListClear(&volumes);
    EXPECT_EQ(scan.HoleCount, c.Holes);
    EXPECT_EQ(scan.SlpCount, 1u);
    EXPECT_EQ(holes[0].RomOffset, kAt + kTestHeaderLength);
    EXPECT_EQ(holes[1].RomOffset, c.Holes == 2 ? lastFile : 0);
    ASSERT_EQ(scan.CutCount, c.CutSize != 0 ? 1u : 0u);
    if (c.CutSize != 0) {
      EXPECT_EQ(scan.Cut[0].RomOffset, lastFile);
      EXPECT_EQ(scan.Cut[0].Size, c.CutSize);
      EXPECT_EQ(scan.Cut[0].Kind, u32{ROM_HOLE});
    }
  }
}

// ---------------------------------------------------------------------------
// Firmware id

TEST_F(RomLayoutTest, BootBlockFidWins) {
  UseTable({1, 1, 1, 0});
  TestImage image(GetLayoutTotalSize());
  image.PlaceFidFile(0x10000, "MAINID01", 0x11);
  image.PlaceFidFile(0x30100, "BOOTID01", 0x22);
  image.PlaceFidFile(0x20000, "OTHERID1", 0x33);
  ASSERT_EQ(SelectFidFromImage(image.Data(), image.Size()), KIV_SUCCESS);
  ASSERT_EQ(GetFidCandidateCount(), 3u);
  EXPECT_STREQ(GetSystemRomId()->FirmwareId, "BOOTID01");
  EXPECT_EQ(GetSystemRomId()->FirmwareGuid.Data4[7], 0x22);
  EXPECT_EQ(GetFidCandidate(0)->State, FID_NOT_CHOSEN);
  EXPECT_EQ(GetFidCandidate(1)->State, FID_NOT_CHOSEN);
  EXPECT_EQ(GetFidCandidate(2)->State, FID_CHOSEN);
  EXPECT_EQ(GetFidCandidate(2)->Offset, 0x30100 + kTestFidRecordOffset);
  EXPECT_EQ(FindFidFile(image.Data(), image.Size()), 0x10000u);
}

TEST_F(RomLayoutTest, SystemRomIdMissing) {
  UseTable({1, 0});
  struct Case {
    const char* Name;
    void (*Place)(TestImage& image);
    u32 Candidates;
  };
  const std::vector<Case> cases = {
      {"no firmware-id file", [](TestImage&) {}, 0},
      {"id all zeros", [](TestImage& i) { i.PlaceFidFile(0x100, std::string(8, '\0'), 0x11); }, 1},
      {"GUID all zeros", [](TestImage& i) { i.PlaceFidFile(0x100, "ZEROGUID", 0x00, true); }, 1},
      {"two, none in the boot block",
       [](TestImage& i) {
         i.PlaceFidFile(0x100, "FIRST001", 0x11);
         i.PlaceFidFile(0x1000, "SECOND01", 0x12);
       },
       2},
      {"a file in the last 130 bytes is none", [](TestImage& i) { i.PlaceFidFile(i.Size() - 130, "LATE0001", 0x11); },
       0},
      {"a record whose head leaves the image is none",
       [](TestImage& i) {
         i.PlaceFidFile(i.Size() - 131, "LATE0001", 0x11);
         const std::vector<u8> record(i.Bytes.end() - 83, i.Bytes.end() - 3);
         memset(i.Bytes.data() + i.Size() - 83, 0xFF, 80);
         i.Put(i.Size() - 31, record.data(), record.size());
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TestImage image(GetLayoutTotalSize());
    c.Place(image);
    EXPECT_EQ(SelectFidFromImage(image.Data(), image.Size()), KIV_ERR_SYSTEM_ROM_ID_MISSING);
    EXPECT_EQ(GetFidCandidateCount(), c.Candidates);
  }
}

// The last file that can hold a record starts 131 bytes before the end;
// its record, 48 bytes behind it, is found there.
TEST_F(RomLayoutTest, RecordNearTheImagesEndIsFound) {
  UseTable({1, 0});
  TestImage image(GetLayoutTotalSize());
  image.PlaceFidFile(image.Size() - 131, "LATE0001", 0x11);
  ASSERT_EQ(SelectFidFromImage(image.Data(), image.Size()), KIV_SUCCESS);
  ASSERT_EQ(GetFidCandidateCount(), 1u);
  EXPECT_STREQ(GetSystemRomId()->FirmwareId, "LATE0001");
  EXPECT_EQ(GetFidCandidate(0)->Offset, image.Size() - 131 + kTestFidRecordOffset);
}

TEST_F(RomLayoutTest, KeptFidCopyAndOemKey) {
  UseTable({1, 0});
  gRomSize = GetLayoutTotalSize();
  struct Case {
    const char* Name;
    u8 Version;
    u16 Size;
    bool Kept;
  };
  const std::vector<Case> cases = {
      {"version 4", 4, 80, true},         {"version 3 is not kept", 3, 80, false},        {"Size 1024", 4, 1024, true},
      {"Size past 1024", 4, 1025, false}, {"Size below the record's head", 4, 31, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetSystemRomLayout();
    TestImage image(gRomSize);
    image.PlaceFidFile(0x400, "KEPTID01", 0x44, false, c.Version, c.Size);
    const u8* fid = FindSystemFid(image.Data());
    EXPECT_EQ(fid != nullptr, c.Kept);
    EXPECT_EQ(HasSystemFid(), c.Kept ? 1 : 0);
    EXPECT_EQ(GetSystemFidOffset(), 0x400 + kTestFidRecordOffset);
    if (fid != nullptr) {
      EXPECT_EQ(GetSystemFidSize(), c.Size);
      EXPECT_EQ(memcmp(fid, "$FID", 4), 0);
      EXPECT_EQ(FindSystemFid(nullptr), fid);  // found once and kept
    }
  }

  // The key length at 67 is checked against the record.
  struct KeyCase {
    u32 RecordSize;
    u32 KeyLength;
    bool Found;
  };
  for (const KeyCase& k :
       std::vector<KeyCase>{{80, 9, true}, {80, 10, false}, {71, 0, true}, {70, 0, false}, {80, 0xFFFFFFFF, false}}) {
    SCOPED_TRACE(k.RecordSize);
    std::vector<u8> record(k.RecordSize, 0);
    if (k.RecordSize >= 71) {
      memcpy(record.data() + 67, &k.KeyLength, 4);
    }
    u32 offset = 0;
    u32 length = 0;
    EXPECT_EQ(GetFidOemKey(record.data(), k.RecordSize, &offset, &length), k.Found);
    if (k.Found) {
      EXPECT_EQ(offset, 71u);
      EXPECT_EQ(length, k.KeyLength);
    }
  }
}

}  // namespace
