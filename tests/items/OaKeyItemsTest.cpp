// The words of the OEM activation key items and of the ROM-id display item:
// which words each parse step takes, what it selects and what it asks of the
// pre-flash checks. The runs themselves are OaKeyRunTest's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ArgWords.h"
#include "FakePlatform.h"
#include "ItemBehaviours.h"
#include "ItemRecord.h"
#include "ModeFilter.h"
#include "OaKeyItems.h"
#include "OptionState.h"
#include "RegionDescriptors.h"
#include "RomFile.h"

namespace KIV_TEST_FILE {

class OaKeyItemsTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallOsServices(&kFakeOsServices); }
  void TearDown() override { ResetCoreState(); }

  // The item's parse step over the words; the words after it, each marked
  // when taken.
  std::vector<std::string> Parse(QueueItem* item, const std::vector<std::string>& words) {
    mWords.Set(words);
    EXPECT_EQ(item->Parse(&gArgList, item), KIV_SUCCESS);
    std::vector<std::string> left;
    for (u32 i = 1; i < ListCount(&gArgList); i++) {
      const ArgRecord* record = *ListGetAt(&gArgList, i);
      left.push_back(std::string(record->Argv) + (record->Consumed ? " (taken)" : ""));
    }
    return left;
  }

  ArgWords mWords;
};

TEST_F(OaKeyItemsTest, InsertionTakesOnlyAKeyFileWord) {
  const struct {
    std::vector<std::string> Words;
    bool Selected;
    std::vector<std::string> Left;
  } cases[] = {
      {{"/A:key.bin"}, true, {"/A:key.bin (taken)"}},
      {{"/a:/tmp/key.bin", "/cmd:{x}"}, true, {"/a:/tmp/key.bin (taken)", "/cmd:{x}"}},
      // No file named: the word stays for the run to report.
      {{"/A:"}, false, {"/A:"}},
      {{"/A", "/AB:key"}, false, {"/A", "/AB:key"}},
  };
  for (const auto& c : cases) {
    QueueItem item = ItemRecord(Id_oemactkey, 0x3D, kOaKeyInsertItem, 0);
    EXPECT_EQ(Parse(&item, c.Words), c.Left);
    EXPECT_EQ(item.Selected != 0, c.Selected);
  }
}

TEST_F(OaKeyItemsTest, DeletionTakesItsWordAndAFileBeforeIt) {
  const struct {
    std::vector<std::string> Words;
    std::vector<std::string> Left;
    const char* RomFile;  // null: none named
    u8 NeedRomFile;
  } cases[] = {
      {{"/OAD"}, {"/OAD (taken)"}, nullptr, 0},
      {{"/oad", "/q"}, {"/oad (taken)", "/q"}, nullptr, 0},
      // A ROM file before the word: its image checks run too.
      {{"new.rom", "/OAD"}, {"new.rom (taken)", "/OAD (taken)"}, "new.rom", 1},
      {{"/OADX"}, {"/OADX"}, nullptr, 0},
  };
  for (const auto& c : cases) {
    ResetCoreState();
    QueueItem item = ItemRecord(Id_deleteoemactkey, 0x39, kOaKeyDeleteItem, 0);
    EXPECT_EQ(Parse(&item, c.Words), c.Left);
    EXPECT_EQ(item.Selected != 0, c.Left[0].find("(taken)") != std::string::npos);
    EXPECT_EQ(IsDeleteOemActKeySelected(), item.Selected != 0);
    if (c.RomFile != nullptr) {
      ASSERT_NE(GetRomFileName(), nullptr);
      EXPECT_STREQ(GetRomFileName(), c.RomFile);
    } else {
      EXPECT_EQ(GetRomFileName(), nullptr);
    }
    const FlashRegionDescriptor& descriptor = RegionDescriptorTable[REGION_DELETE_OEM_ACT_KEY];
    EXPECT_EQ(descriptor.NeedRomFile, c.NeedRomFile);
    EXPECT_EQ(descriptor.NeedImageCheck, c.NeedRomFile);
    EXPECT_EQ(descriptor.NeedRomIdCheck, c.NeedRomFile);
  }
}

// "/U" anywhere after the program name selects the display item and takes
// the first argument with it; under a filter that refuses its class it
// takes nothing.
TEST_F(OaKeyItemsTest, DisplayRomIdParse) {
  const struct {
    std::vector<std::string> Words;
    bool Refused;
    std::vector<std::string> Left;
  } cases[] = {
      {{"/U"}, false, {"/U (taken)"}},
      {{"/u", "/p"}, false, {"/u (taken)", "/p"}},
      {{"new.rom", "/U"}, false, {"new.rom (taken)", "/U (taken)"}},
      {{"/UX"}, false, {"/UX"}},
      {{"/U"}, true, {"/U"}},
  };
  for (const auto& c : cases) {
    QueueItem item = ItemRecord(Id_Display_RomId, 0x11, kDisplayRomIdItem, 0);
    ModeFilter = c.Refused ? PassTwoPlusTwoMode : nullptr;
    const std::vector<std::string> left = Parse(&item, c.Words);
    ModeFilter = nullptr;
    EXPECT_EQ(left, c.Left);
    EXPECT_EQ(item.Selected != 0, c.Left[0].find("(taken)") != std::string::npos);
    EXPECT_EQ(IsDisplayRomIdSelected(), item.Selected != 0);
  }
}

}  // namespace KIV_TEST_FILE
