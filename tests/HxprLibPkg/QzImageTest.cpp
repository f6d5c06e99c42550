// The QZ image checks on the fake platform: whole-flash, QZ-only and
// BIOS-only images against the firmware's answers, the backward "$FID"
// search at the seams of its windows, and the RXN recovery table.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "FlashIfc.h"
#include "QzFakeFirmware.h"
#include "QzImage.h"
#include "QzRegion.h"

namespace KIV_TEST_FILE {

using Bytes = std::vector<u8>;

constexpr u32 kBiosBase = 0x3000;
constexpr u32 kBiosLength = 0x5000;
constexpr u32 kWhole = kBiosBase + kBiosLength;
const std::string kTitle = " - QZ Data Size Checking ............ ";

// An image of filler bytes with the descriptor signature and "$FID" where
// asked.
Bytes Image(u32 length, std::optional<u32> descriptorAt, std::optional<u32> fidAt) {
  Bytes image(length);
  for (u32 i = 0; i < length; i++) {
    image[i] = static_cast<u8>(i % 251);
  }
  if (descriptorAt) {
    memcpy(image.data() + *descriptorAt, kQzDescriptorSignature, 4);
  }
  if (fidAt) {
    memcpy(image.data() + *fidAt, "$FID", 4);
  }
  return image;
}

class QzImageTest : public QzFakeTest {
 protected:
  void SetUp() override {
    QzFakeTest::SetUp();
    mFirmware.Info = {kQzDone, 0, 0, kBiosBase, kBiosBase, kBiosLength};
  }
};

// One table of images and firmware answers: what each check makes of them.
TEST_F(QzImageTest, ClassifiesAndSplitsImages) {
  struct Case {
    const char* Name;
    u32 Length;
    std::optional<u32> DescriptorAt;
    std::optional<u32> FidAt;
    HXPR_QZ_INFO Info;
    std::vector<QzBlockEntry> Rows;  // with rows: valid region information
    bool Single;                     // IsSingleRegionImage before the check
    bool Result;
    KivStatus Error;
    std::optional<u32> BiosAt;  // none: a null BIOS pointer
    u32 BiosLength;
    u32 QzSize;
    std::string Verdict;  // printed behind the title
  };
  const HXPR_QZ_INFO info = {kQzDone, 0, 0, kBiosBase, kBiosBase, kBiosLength};
  const HXPR_QZ_INFO runtimeAbove = {kQzDone, 0, 0x1000, 0x2000, kBiosBase, kBiosLength};
  const HXPR_QZ_INFO baseBeyond = {kQzDone, 0, 0, kBiosBase, 0x9000, kBiosLength};
  const HXPR_QZ_INFO otherBase = {kQzDone, 0, 0, kBiosBase, 0x2000, kBiosLength};
  const std::vector<QzBlockEntry> rows = {QzRow("FDT", 0, 0x1000, QZ_REGION_DESCRIPTOR),
                                          QzRow("QZR", 0x1000, 0x2000, QZ_REGION_QZR),
                                          QzRow("BIOS", kBiosBase, kBiosLength, QZ_REGION_BIOS)};
  std::vector<QzBlockEntry> rowOutside = rows;
  rowOutside[1].Size = 0xF0000000;
  const Case cases[] = {
      {"whole flash",
       kWhole,
       16,
       0x7000,
       info,
       {},
       false,
       true,
       KIV_SUCCESS,
       kBiosBase,
       kBiosLength,
       kBiosBase,
       "Pass\n"},
      {"whole flash without $FID",
       kWhole,
       16,
       std::nullopt,
       info,
       {},
       false,
       false,
       KIV_ERR_ROM_FILE_ANALYSIS,
       std::nullopt,
       0,
       0,
       "Fail\n"},
      {"whole flash too short",
       kWhole - 1,
       16,
       0x7000,
       info,
       {},
       false,
       false,
       KIV_ERR_ROM_IMAGE_INVALID,
       std::nullopt,
       0,
       0,
       "Fail\n"},
      // The BIOS region runs to the end of the image: longer than the
      // firmware's region, it does not add up.
      {"whole flash too long",
       kWhole + 0x400,
       16,
       0x7000,
       info,
       {},
       false,
       false,
       KIV_ERR_ROM_IMAGE_INVALID,
       kBiosBase,
       kBiosLength + 0x400,
       kBiosBase,
       "Fail\n"},
      // The QZ data are all the bytes in front of the BIOS region, wherever
      // the runtime part begins.
      {"whole flash, runtime part above 0",
       kWhole,
       0,
       0x7000,
       runtimeAbove,
       {},
       false,
       true,
       KIV_SUCCESS,
       kBiosBase,
       kBiosLength,
       kBiosBase,
       "Pass\n"},
      {"BIOS region base past the image",
       kWhole,
       16,
       0x7000,
       baseBeyond,
       {},
       false,
       false,
       KIV_ERR_ROM_IMAGE_INVALID,
       std::nullopt,
       0,
       0,
       "Fail\n"},
      {"whole flash by the block table", kWhole, 27, 0x4000, otherBase, rows, false, true, KIV_SUCCESS, kBiosBase,
       kBiosLength, kBiosBase, "Pass\n"},
      {"a row outside the image", kWhole, 27, 0x4000, info, rowOutside, false, false, KIV_ERR_ROM_IMAGE_INVALID,
       std::nullopt, 0, 0, "Fail\n"},
      {"QZ only", kBiosBase, std::nullopt, std::nullopt, info, {}, false, true, KIV_SUCCESS, std::nullopt, 0, 0, ""},
      {"BIOS only",
       kBiosLength,
       std::nullopt,
       0x4000,
       info,
       {},
       true,
       false,
       KIV_ERR_ROM_SIZE_MISMATCH,
       std::nullopt,
       0,
       0,
       "Fail\n"},
      {"neither region",
       0x4000,
       std::nullopt,
       0x3000,
       info,
       {},
       false,
       false,
       KIV_ERR_ROM_SIZE_MISMATCH,
       std::nullopt,
       0,
       0,
       "Fail\n"},
      {"descriptor too far in",
       kWhole,
       28,
       0x7000,
       info,
       {},
       false,
       false,
       KIV_ERR_ROM_SIZE_MISMATCH,
       std::nullopt,
       0,
       0,
       "Fail\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(Afresh());
    gRomSize = kBiosLength;
    mFirmware.Info = c.Info;
    mFirmware.Rows = c.Rows;
    ASSERT_TRUE(InitQzEntire());
    if (!c.Rows.empty()) {
      ASSERT_TRUE(GetQzRegionInfo());
      ASSERT_TRUE(LoadQzBlockTable());
    }
    const Bytes image = Image(c.Length, c.DescriptorAt, c.FidAt);
    EXPECT_EQ(CheckDescriptorSignature(image.data(), c.Length),
              c.DescriptorAt.has_value() && *c.DescriptorAt < kQzDescriptorSearchEnd);
    EXPECT_EQ(IsSingleRegionImage(), c.Single);
    SetQzError(KIV_SUCCESS);
    mPlatform.Output.clear();
    const u8* bios = image.data();
    u32 length = c.Length;
    EXPECT_EQ(CheckQzDataSize(&bios, &length), c.Result);
    EXPECT_EQ(GetQzError(), c.Error);
    EXPECT_EQ(mPlatform.Output, kTitle + c.Verdict);
    if (c.Result || c.BiosAt) {
      EXPECT_EQ(bios, c.BiosAt ? image.data() + *c.BiosAt : nullptr);
      EXPECT_EQ(length, c.BiosLength);
      EXPECT_EQ(GetQzDataSize(), c.QzSize);
    }
  }
}

TEST_F(QzImageTest, TheCheckRunsOnce) {
  gRomSize = kBiosLength;
  ASSERT_TRUE(InitQzEntire());
  const Bytes image = Image(kWhole, 16, 0x7000);
  ASSERT_TRUE(CheckDescriptorSignature(image.data(), kWhole));
  const u8* bios = image.data();
  u32 length = kWhole;
  ASSERT_TRUE(CheckQzDataSize(&bios, &length));
  mPlatform.Output.clear();
  const u8* again = nullptr;
  u32 againLength = 1;
  EXPECT_TRUE(CheckQzDataSize(&again, &againLength));
  EXPECT_EQ(again, image.data() + kBiosBase);
  EXPECT_EQ(againLength, kBiosLength);
  EXPECT_EQ(mPlatform.Output, "");
  EXPECT_FALSE(IsSingleRegionImage());

  // The end item's reset lets the next image be checked afresh.
  ResetQzImageState();
  ASSERT_TRUE(InitQzEntire());
  const Bytes qzOnly = Image(kBiosBase, std::nullopt, std::nullopt);
  EXPECT_FALSE(CheckDescriptorSignature(qzOnly.data(), kBiosBase));
  const u8* none = qzOnly.data();
  u32 noneLength = kBiosBase;
  EXPECT_TRUE(CheckQzDataSize(&none, &noneLength));
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(IsSingleRegionImage());
}

TEST_F(QzImageTest, NoFirmwareInformationFails) {
  const Bytes image = Image(kWhole, 16, 0x7000);
  ASSERT_TRUE(CheckDescriptorSignature(image.data(), kWhole));
  const u8* bios = image.data();
  u32 length = kWhole;
  EXPECT_FALSE(CheckQzDataSize(&bios, &length));
  EXPECT_EQ(mPlatform.Output, kTitle + "Fail\n");
  EXPECT_FALSE(CheckDescriptorSignature(image.data(), 1023));
}

// The windows start 1024 bytes before the end and step down by 894 while
// they start above the base; each tests its first 894 offsets, so the
// windows meet without a gap and a record across a seam is found. Bytes
// below the lowest window and in the last 130 are not searched.
TEST_F(QzImageTest, FidSearchWindows) {
  constexpr u32 kLength = 0x2000;
  constexpr u32 kBase = 100;
  constexpr u32 kTop = kLength - kQzFidWindow;  // 7168
  constexpr u32 kLowest = 910;                  // 7168 - 7 x 894, the last start above 100
  struct Case {
    u32 At;
    bool Found;
  };
  const Case cases[] = {
      {kTop, true},         {kTop + kQzFidStep - 1, true}, {kTop - 1, true},  // across the seam of the two top windows
      {kTop - 3, true},     {kTop - kQzFidStep, true},     {kLowest, true},
      {kLowest - 2, false},  // only partly inside the lowest window
      {kLowest - 4, false}, {kTop + kQzFidStep, false},    {kLength - 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.At);
    const Bytes image = Image(kLength, std::nullopt, c.At);
    u32 found = 0;
    EXPECT_EQ(FindFidBackward(image.data(), kLength, kBase, &found), c.Found);
    if (c.Found) {
      EXPECT_EQ(found, c.At);
    }
  }
  const Bytes image = Image(kLength, std::nullopt, kTop);
  u32 found = 0;
  EXPECT_FALSE(FindFidBackward(image.data(), kLength, kTop, &found));
  EXPECT_FALSE(FindFidBackward(image.data(), kQzFidWindow - 1, 0, &found));
  EXPECT_TRUE(FindFidBackward(image.data(), kLength, 0, &found));
}

class RxnTableTest : public QzImageTest {
 protected:
  void SetUp() override {
    QzImageTest::SetUp();
    mFirmware.RxnRows = {QzRow("PDR", 0, 0x1000, 1), QzRow("RXN", 0x1000, 0x2000, QZ_REGION_BIOS)};
  }
};

TEST_F(RxnTableTest, TableAndMask) {
  ASSERT_TRUE(LoadRxnRecoveryTable());
  EXPECT_EQ(GetRxnRecoveryCount(), 2);
  EXPECT_STREQ(GetRxnRecoveryCommand(1), "RXN");
  EXPECT_STREQ(GetRxnRecoveryDescription(0), "PDR region");
  EXPECT_EQ(GetRxnRecoveryType(1), QZ_REGION_BIOS);
  EXPECT_EQ(GetRxnRecoveryCommand(2), nullptr);
  const Bytes& request = mFirmware.LastRequest;
  EXPECT_EQ(Slice(request, 18, 12),
            Cat({{HXPR_TYPE_QZ_REGION, 1}, Le16(8), {0, QZ_SUB_RXN, 0, QZ_RXN_TABLE}, Le32(0)}));
  EXPECT_EQ(Slice(request, 30, 4), kEndMark);

  EXPECT_TRUE(SendRxnRecoveryMask(0x11));
  EXPECT_EQ(mFirmware.RxnMasks, std::vector<u32>({0x11}));

  mFirmware.RxnCount = 18;
  EXPECT_FALSE(LoadRxnRecoveryTable());
  EXPECT_EQ(GetQzError(), KIV_ERR_QZ_INFO_UNSUPPORTED);
  EXPECT_EQ(GetRxnRecoveryCount(), 0);
  mFirmware.RxnCount.reset();
  mFirmware.Handles = false;
  EXPECT_FALSE(LoadRxnRecoveryTable());
  EXPECT_FALSE(SendRxnRecoveryMask(0x11));
}

// The RXN region must hold "$FID" with a whole window behind it; a region
// shorter than a window, or outside the image, holds none.
TEST_F(RxnTableTest, RegionCheck) {
  struct Case {
    const char* Name;
    u32 Addr, Size;
    std::optional<u32> FidAt;
    bool Ok;
  };
  const Case cases[] = {
      {"in the region", 0x1000, 0x2000, 0x1800, true},
      {"at the last offset", 0x1000, 0x2000, 0x1000 + 0x2000 - 1024, true},
      {"one past it", 0x1000, 0x2000, 0x1000 + 0x2000 - 1023, false},
      {"before the region", 0x1000, 0x2000, 0x800, false},
      {"a region shorter than a window", 0x1000, 0x300, 0x1000, false},
      {"a region outside the image", 0x3000, 0x2000, 0x3800, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_NO_FATAL_FAILURE(Afresh());
    mFirmware.RxnRows[1] = QzRow("RXN", c.Addr, c.Size, QZ_REGION_BIOS);
    ASSERT_TRUE(LoadRxnRecoveryTable());
    const Bytes image = Image(0x4000, std::nullopt, c.FidAt);
    const u8* region = image.data();
    u32 length = 0x4000;
    EXPECT_EQ(CheckRxnDataSize(&region, &length), c.Ok);
    EXPECT_EQ(mPlatform.Output, std::string(" - QZ Data Size checking . ") + (c.Ok ? "ok\n" : "bad\n"));
    EXPECT_EQ(region, c.Ok ? image.data() + c.Addr : image.data());
    EXPECT_EQ(length, c.Ok ? c.Size : 0x4000u);
  }
  // The data-size check takes the RXN region first.
  ASSERT_NO_FATAL_FAILURE(Afresh());
  mFirmware.RxnRows[1] = QzRow("RXN", 0x1000, 0x2000, QZ_REGION_BIOS);
  ASSERT_TRUE(LoadRxnRecoveryTable());
  const Bytes image = Image(0x4000, std::nullopt, 0x1800);
  const u8* region = image.data();
  u32 length = 0x4000;
  EXPECT_TRUE(CheckQzDataSize(&region, &length));
  EXPECT_EQ(region, image.data() + 0x1000);
}

}  // namespace
