// The simulated QZ firmware over a flash with a descriptor: a whole update
// from the capability to the close writes the image's regions into flash.bin
// and nothing else, the block requests keep addressing the BIOS region, and
// the knobs make the firmware unsupported, failing or busy for ever.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../FlashLibPkg/SmiFlash/FlashMachine.h"
#include "FakePlatform.h"
#include "FlashEngine.h"
#include "HxprCore.h"
#include "QzImage.h"
#include "QzMachine.h"
#include "QzRegion.h"
#include "SecureFlashLib.h"
#include "SimHxpr.h"

namespace KIV_TEST_FILE {

constexpr u32 kRomSize = 0x1000000;

class SimQzTest : public FlashMachineTest {
 protected:
  void TearDown() override {
    FlashMachineTest::TearDown();
    gFakePlatform = nullptr;
  }

  // A QZ machine whose BIOS region holds bios; the console goes to
  // mConsole.Output.
  void StartQz(const FirmwareSettings& settings, const Bytes& bios) {
    ResetCoreState();
    mConsole.Output.clear();
    Prepare(Version12Profile());
    ASSERT_TRUE(WriteQzProfile(Machine, kRomSize, bios));
    for (const auto& [key, value] : settings) {
      ASSERT_TRUE(SetFirmwareSetting(Machine, key, value));
    }
    Open();
    ASSERT_EQ(InitBiosInfo(), KIV_SUCCESS);
    gFakePlatform = &mConsole;
    gPrint = CapturePrint;
  }

  std::vector<std::string> QzTrace() const { return TraceSinceOpen("hxpr type 0x55"); }

  FakePlatform mConsole;
};

// The image a whole-flash file holds: new regions in front of a BIOS region
// with its "$FID".
Bytes WholeImage(const Bytes& bios) {
  Bytes image = BuildQzRegionBytes(7);
  image.insert(image.end(), bios.begin(), bios.end());
  return image;
}

Bytes Bios() {
  Bytes bios = PatternBytes(kRomSize, 3);
  memcpy(bios.data() + kRomSize - 0x800, "$FID", 4);
  return bios;
}

// What the QZ item does with a whole-flash image.
bool UpdateWholeFlash(const Bytes& image) {
  if (!InitQzEntire() || !GetQzRegionInfo() || !LoadQzBlockTable() ||
      !CheckDescriptorSignature(image.data(), static_cast<u32>(image.size()))) {
    return false;
  }
  const u8* bios = image.data();
  u32 length = static_cast<u32>(image.size());
  if (!CheckQzDataSize(&bios, &length) || !OpenQzUpdate() || !BeginQzUpdate() ||
      !UpdateQzBlocks(image.data(), static_cast<u32>(image.size()), nullptr)) {
    return false;
  }
  for (u32 row = 0; row < GetQzBlockCount(); row++) {
    if (GetQzBlockType(row) != QZ_REGION_BIOS && CommitQzRegion(GetQzBlockType(row)) != KIV_SUCCESS) {
      return false;
    }
  }
  const bool finished = FinishQzUpdate();
  (void)CloseQzUpdate();
  return finished && GetQzError() == KIV_SUCCESS;
}

TEST_F(SimQzTest, WholeFlashUpdateWritesTheRegionsAndNothingElse) {
  const Bytes bios = Bios();
  ASSERT_NO_FATAL_FAILURE(StartQz({}, bios));
  const Bytes before = Flash();
  const Bytes image = WholeImage(PatternBytes(kRomSize, 9));
  // The BIOS region of the file is not the machine's: the QZ update leaves
  // the machine's alone.
  Bytes withFid = image;
  memcpy(withFid.data() + withFid.size() - 0x800, "$FID", 4);
  ASSERT_TRUE(UpdateWholeFlash(withFid));

  Bytes expected = before;
  std::copy(withFid.begin(), withFid.begin() + kQzBiosRegionBase, expected.begin());
  EXPECT_EQ(Flash(), expected);
  EXPECT_NE(before, expected);

  // Two busy answers to each commit; the spinner turns on across them.
  const std::string checked = " - QZ Data Size Checking ............ Pass\n";
  std::string spinners;
  const char* marks[] = {"|", "/", "-", "\\", "|", "/"};
  const char* names[] = {"FDT", "FDT", "GBE", "GBE", "QZR", "QZR"};
  for (size_t i = 0; i < 6; i++) {
    spinners += std::string(" - Update ") + names[i] + " ........................ " + marks[i] + "\r";
  }
  EXPECT_EQ(mConsole.Output, checked + spinners);
  const auto trace = QzTrace();
  ASSERT_GE(trace.size(), 6u);
  EXPECT_EQ(trace[0], "hxpr type 0x55 sub 3: status 0x1 (QZ info, BIOS region 0x20000+0x1000000)");
  EXPECT_EQ(trace[1], "hxpr type 0x55 sub 11: status 0x1 (mode 2, version 0)");
  EXPECT_EQ(trace[2], "hxpr type 0x55 sub 9: status 0x1 (4 rows)");
  EXPECT_EQ(trace[3], "hxpr type 0x55 sub 4: status 0x1 (open)");
  EXPECT_EQ(trace[4], "hxpr type 0x55 sub 10: status 0x1 (command 0x1, 32 blocks)");
  EXPECT_EQ(trace[5], "hxpr type 0x55 sub 10: status 0x1 (command 0x2 chunk 0)");
  EXPECT_EQ(TraceSinceOpen("hxpr type 0x55 sub 10: status 0x1 (command 0x2 chunk").size(), 32u);
  EXPECT_EQ(TraceSinceOpen("hxpr type 0x55 sub 10: status 0x1 (command 0x4 region 3: busy)").size(), 1u);
  EXPECT_EQ(TraceSinceOpen("hxpr type 0x55 sub 10: status 0x1 (command 0x8 region 3: written 0x3000+0x1d000)").size(),
            1u);
  EXPECT_EQ(trace.back(), "hxpr type 0x55 sub 5: status 0x1 (close)");
}

// A QZ file capsule rides on the secure-flash session: the set method keeps
// the staged data pending when the session's size names them (the padding of
// the last block left out) and the policy allows a capsule; a finish in
// between leaves nothing staged, so the session has nothing to apply.
TEST_F(SimQzTest, CapsuleSessionKeepsTheStagedQzData) {
  const Bytes data = PatternBytes(0x1001, 5);
  const struct {
    const char* Name;
    const char* Methods;
    u32 NotedSize;
    bool Finish;
    u8 ErrorCode;
  } cases[] = {{"kept", "7 3", 0x1001, false, 0},
               {"size of another capsule", "7 3", 0x3000, false, 4},
               {"no capsule for the main block", "5 7", 0x1001, false, 5},
               {"finished before the session", "7 3", 0x1001, true, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(StartQz({{"secure-flash", c.Methods}}, Bios()));
    ASSERT_TRUE(RemoveMachineFile("/pending-qz-capsule.bin") && RemoveMachineFile("/pending-qz-capsule.txt"));
    ASSERT_TRUE(LoadFlashPolicy());
    ASSERT_EQ(BeginQzFileCapsule(static_cast<u32>(data.size())), KIV_SUCCESS);
    ASSERT_TRUE(UploadQzBuffer(data.data(), static_cast<u32>(data.size()), nullptr));
    if (c.Finish) {
      ASSERT_TRUE(FinishQzUpdate());
    }
    NoteSecureSection(SECURE_METHOD_CAPSULE, SECURE_SECTION_MAIN_BLOCK, nullptr, c.NotedSize);
    EXPECT_EQ(CommitFlashSession(), c.ErrorCode);
    EXPECT_EQ(Exists("/pending-qz-capsule.bin"), c.ErrorCode == 0);
    if (c.ErrorCode == 0) {
      EXPECT_EQ(ReadBytes("/pending-qz-capsule.bin"), data);
      EXPECT_EQ(ReadText("/pending-qz-capsule.txt"), "begin 0x3 file\nsize 0x1001\n");
    }
  }
}

// The block requests address the BIOS region behind the descriptor's
// regions, as on a flash of the BIOS region alone.
TEST_F(SimQzTest, BlockRequestsAddressTheBiosRegion) {
  const Bytes bios = Bios();
  ASSERT_NO_FATAL_FAILURE(StartQz({}, bios));
  Bytes read(0x1000);
  ASSERT_EQ(ReadFlashBlock(kRomSize - 0x1000, 0x1000, read.data(), nullptr), KIV_SUCCESS);
  EXPECT_EQ(read, Bytes(bios.end() - 0x1000, bios.end()));
  ASSERT_EQ(EnableFlash(), KIV_SUCCESS);
  ASSERT_EQ(EraseFlashBlock(0, 0x1000, nullptr), KIV_SUCCESS);
  EXPECT_NE(ReadFlashBlock(kRomSize, 0x1000, read.data(), nullptr), KIV_SUCCESS);
  const Bytes flash = Flash();
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + kQzBiosRegionBase), BuildQzRegionBytes(1));
  EXPECT_EQ(Bytes(flash.begin() + kQzBiosRegionBase, flash.begin() + kQzBiosRegionBase + 0x1000), Bytes(0x1000, 0xFF));
}

// The knobs, each against the step it changes.
TEST_F(SimQzTest, Knobs) {
  const Bytes bios = Bios();

  ASSERT_NO_FATAL_FAILURE(StartQz({{"qz-profile", "off"}}, bios));
  EXPECT_FALSE(InitQzEntire());
  EXPECT_EQ(GetQzError(), KIV_ERR_QZ_ENTIRE_UNSUPPORTED);
  EXPECT_EQ(QzTrace(), std::vector<std::string>({"hxpr type 0x55 sub 3: status 0x0 (no QZ profile)"}));

  ASSERT_NO_FATAL_FAILURE(StartQz({{"qz-commit-fail", "2"}}, bios));
  ASSERT_TRUE(LoadQzBlockTable());
  EXPECT_EQ(CommitQzRegion(2), KIV_ERR_QZ_REFLASH);
  EXPECT_EQ(TraceSinceOpen("hxpr type 0x55 sub 10: status 0x1 (command 0x44 region 2: refused)").size(),
            u32{kDefaultRetryCount});

  // Nothing staged: the firmware has no data for the region.
  ASSERT_NO_FATAL_FAILURE(StartQz({{"qz-busy", "0"}}, bios));
  ASSERT_TRUE(LoadQzBlockTable());
  EXPECT_EQ(CommitQzRegion(3), KIV_ERR_QZ_REFLASH);
  EXPECT_EQ(QzTrace()[1], "hxpr type 0x55 sub 10: status 0x1 (command 0x4 region 3: not staged)");
}

// A firmware that never finishes a commit cannot hold the run.
TEST_F(SimQzTest, BusyForeverEndsTheCommit) {
  ASSERT_NO_FATAL_FAILURE(StartQz({{"qz-busy", "forever"}}, Bios()));
  ASSERT_TRUE(LoadQzBlockTable());
  const Bytes before = Flash();
  EXPECT_EQ(CommitQzRegion(3), KIV_ERR_QZ_REFLASH);
  EXPECT_EQ(TraceSinceOpen("hxpr type 0x55 sub 10: status 0x1 (command 0x8 region 3: busy)").size(),
            kQzMaxBusyAnswers - 1);
  EXPECT_EQ(Flash(), before);
}

// The firmware's own flash access and the requests no update sends: the
// erase, write and read reach flash.bin at addresses of the whole SPI
// image (the write NOR-fashion), and a firmware with the short basic record
// is never asked.
TEST_F(SimQzTest, FlashAccessSubFunctionsReachTheWholeSpiImage) {
  const Bytes bios = Bios();
  ASSERT_NO_FATAL_FAILURE(StartQz({}, bios));
  EXPECT_EQ(QzRegionRequest(QZ_SUB_OPEN_VARIANT, nullptr), KIV_SUCCESS);
  EXPECT_EQ(QzRegionRequest(QZ_SUB_CLOSE_VARIANT, nullptr), KIV_SUCCESS);

  // The GbE region at 0x1000: erased, then written over a pattern of its
  // own, which only clears bits.
  EXPECT_EQ(EraseQzFlash(0x1000, 0x2000), KIV_SUCCESS);
  Bytes block(kQzChunkSize);
  for (size_t i = 0; i < block.size(); i++) {
    block[i] = static_cast<u8>(i % 3 == 0 ? 0x0F : 0xF0 + i);
  }
  EXPECT_EQ(WriteQzFlashBlock(0x2000, block.data()), KIV_SUCCESS);
  EXPECT_EQ(WriteQzFlashBlock(0x2000, Bytes(kQzChunkSize, 0x3C).data()), KIV_SUCCESS);
  Bytes read(kQzChunkSize);
  EXPECT_EQ(ReadQzFlashBlock(0x2000, read.data()), KIV_SUCCESS);
  Bytes expected = block;
  for (u8& byte : expected) {
    byte &= 0x3C;
  }
  EXPECT_EQ(read, expected);
  // Past the flash: refused, the caller's block untouched.
  Bytes untouched(kQzChunkSize, 0x77);
  EXPECT_EQ(ReadQzFlashBlock(kQzBiosRegionBase + kRomSize, untouched.data()), KIV_ERR_QZ_ENTIRE_UNSUPPORTED);
  EXPECT_EQ(untouched, Bytes(kQzChunkSize, 0x77));
  EXPECT_EQ(EraseQzFlash(0x1000, 0), KIV_ERR_QZ_ENTIRE_UNSUPPORTED);
  EXPECT_EQ(SendQzCommand18(3, 2), KIV_SUCCESS);

  const Bytes flash = Flash();
  Bytes regions = BuildQzRegionBytes(1);
  std::fill(regions.begin() + 0x1000, regions.begin() + 0x3000, 0xFF);
  std::copy(expected.begin(), expected.end(), regions.begin() + 0x2000);
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + kQzBiosRegionBase), regions);
  EXPECT_EQ(Bytes(flash.begin() + kQzBiosRegionBase, flash.end()), bios);
  EXPECT_EQ(QzTrace(), std::vector<std::string>({
                           "hxpr type 0x55 sub 1: status 0x1 (open variant)",
                           "hxpr type 0x55 sub 2: status 0x1 (close variant)",
                           "hxpr type 0x55 sub 6: status 0x1 (erase 0x1000+0x2000: done)",
                           "hxpr type 0x55 sub 7: status 0x1 (write 0x2000+0x1000: done)",
                           "hxpr type 0x55 sub 7: status 0x1 (write 0x2000+0x1000: done)",
                           "hxpr type 0x55 sub 8: status 0x1 (read 0x2000+0x1000: done)",
                           "hxpr type 0x55 sub 8: status 0x1 (read 0x1020000+0x1000: refused (out of range))",
                           "hxpr type 0x55 sub 6: status 0x1 (erase 0x1000+0x0: refused (bad length))",
                           "hxpr type 0x55 sub 10: status 0x1 (command 0x12 region 3, 2 blocks)",
                       }));

  // HXPR 0x20F: the 18-byte record has no room for an address.
  ASSERT_NO_FATAL_FAILURE(StartQz({{"hxpr-version", "0x20f"}}, bios));
  EXPECT_EQ(EraseQzFlash(0x1000, 0x1000), KIV_ERR_QZ_INFO_UNSUPPORTED);
  EXPECT_EQ(ReadQzFlashBlock(0x1000, read.data()), KIV_ERR_QZ_INFO_UNSUPPORTED);
  EXPECT_TRUE(QzTrace().empty());
}

}  // namespace
