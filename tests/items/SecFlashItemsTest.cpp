// The parse steps of the secure capsule and recovery items: when "/CAPSULE"
// is refused as standing alone, what the area items take and note, and the
// recovery items' base name kept only when it fits its 256 bytes. The
// execute steps run against the simulated firmware in
// tests/e2e/SecureCapsuleRunTest.cpp.
#include "SecFlashItems.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ArgWords.h"
#include "FakePlatform.h"
#include "ItemBehaviours.h"
#include "Jept.h"
#include "JeptRecords.h"
#include "OptionState.h"
#include "SecureFlashLib.h"

namespace KIV_TEST_FILE {

class SecFlashItemsTest : public ::testing::Test {
 protected:
  // ResetCoreState runs both before and after each test, so each test starts from a cleared state
  // and leaves one behind. The table tests below also call SetUp and TearDown by hand for every
  // row, so state from one row never reaches the next.
  void SetUp() override { ResetCoreState(); }
  void TearDown() override { ResetCoreState(); }

  // The tests read the words back through gArgList, so after Set that list holds exactly these
  // words in this order.
  void Words(const std::vector<std::string>& words) { mArgs.Set(words); }

  // Gives false for an index past the list's end, where ListGetAt's null result is never
  // dereferenced. Otherwise it is true only when the record's Consumed flag is exactly 1.
  bool Consumed(u32 index) {
    const ArgRecord* const* record = ListGetAt(&gArgList, index);
    return record != nullptr && (*record)->Consumed == 1;
  }

  // Value-initialised, so Selected and every other field start at zero apart from the module id
  // and class.
  static QueueItem Record(u32 moduleId, u8 itemClass) {
    QueueItem item = {};
    item.ModuleId = moduleId;
    item.Class = itemClass;
    return item;
  }

  FakePlatform mPlatform;
  // Declared after mPlatform, so it is built after the fake platform and destroyed before it;
  // swapping the two members would leave the scope pointing at a dead object.
  FakePlatformScope mScope{&mPlatform};
  ArgWords mArgs;
};

TEST_F(SecFlashItemsTest, CapsuleWordNeedsARegionWordOrAQzCapsule) {
  const struct {
    const char* Name;
    std::vector<std::string> Words;
    bool Main, Boot, Nvram, Qz;
    KivStatus Status;
    bool Selected;
  } cases[] = {
      {"alone", {"f.rom", "/capsule"}, false, false, false, false, KIV_ERR_CAPSULE_ALONE, false},
      {"alone, a region selected", {"f.rom", "/capsule"}, true, false, false, false, KIV_ERR_CAPSULE_ALONE, false},
      {"alone, QZ capsule", {"f.rom", "/capsule"}, false, false, false, true, KIV_SUCCESS, true},
      {"with the main block", {"f.rom", "/p", "/CAPSULE"}, true, false, false, false, KIV_SUCCESS, true},
      {"with the boot block", {"f.rom", "/b", "/Capsule"}, false, true, false, false, KIV_SUCCESS, true},
      {"with NVRAM", {"f.rom", "/capsule", "/n"}, false, false, true, false, KIV_SUCCESS, true},
      {"other words, no region", {"f.rom", "/k", "/capsule"}, false, false, false, false, KIV_ERR_CAPSULE_ALONE, false},
      {"no capsule word", {"f.rom", "/p", "/b"}, true, true, false, false, KIV_SUCCESS, false},
      {"a longer word", {"f.rom", "/p", "/capsules"}, true, false, false, false, KIV_SUCCESS, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SetUp();
    // Parse reads these locals through the bound pointers. They live for the whole row, which is
    // longer than the Parse call that reads them.
    u8 main = c.Main, boot = c.Boot, nvram = c.Nvram;
    BindMainBiosOpenSelected(&main);
    BindBootBlockOpenSelected(&boot);
    BindNvRamOpenSelected(&nvram);
    SetQzCapsuleRequested(c.Qz ? 1 : 0);
    Words(c.Words);
    QueueItem item = Record(ID_SECFLASH_CAPSULE, 0x39);
    // Preset to 1 so a refusal or a missing word shows up as a drop to 0. For example, "/capsules"
    // does not match the capsule word, and Selected ends at 0.
    item.Selected = 1;
    EXPECT_EQ(kSecFlashItems.Parse(&gArgList, &item), c.Status);
    const u8 selected = item.Selected;
    EXPECT_EQ(selected, c.Selected ? 1 : 0);
    EXPECT_EQ((GetJeptSet().Commands & HXPR_JEPT_CAPSULE) != 0, c.Selected);
    bool taken = false;
    // Starts at index 1, so the first word is left out of the check. A single consumed word
    // anywhere after it counts as taken.
    for (u32 i = 1; i < ListCount(&gArgList); i++) {
      taken = taken || ((*ListGetAt(&gArgList, i))->Consumed == 1);
    }
    EXPECT_EQ(taken, c.Selected) << "only the capsule word is taken";
    // On a refusal the option state is not checked, only the item and the JEPT set.
    if (c.Status == KIV_SUCCESS) {
      EXPECT_EQ(IsSecFlashCapsuleSelected(), c.Selected) << "bound to the option state";
    }
    TearDown();
  }
}

// The area items take their word's image (argument 1); the recovery form
// notes a recovery section at once, with its base name when that fits.
TEST_F(SecFlashItemsTest, AreaItemsTakeTheImageAndRecoveryNotesItsSection) {
  const struct {
    u32 ModuleId;
    const char* Word;
    bool Recovery;
    u32 Section;
  } cases[] = {
      {ID_SECFLASH_BOOTBLOCK_CAPSULE, "/b", false, 0},  {ID_SECFLASH_BOOTBLOCK_RECOVERY, "/B", true, 0},
      {ID_SECFLASH_MAINBIOS_CAPSULE, "/p", false, 1},   {ID_SECFLASH_MAINBIOS_RECOVERY, "/p", true, 1},
      {ID_SECFLASH_NVRAM_CAPSULE, "/n", false, 2},      {ID_SECFLASH_NVRAM_RECOVERY, "/N", true, 2},
      {ID_SECFLASH_EMBEDDEDEC_CAPSULE, "/e", false, 3}, {ID_SECFLASH_EMBEDDEDEC_RECOVERY, "/e", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Word + std::string(c.Recovery ? " recovery" : " capsule"));
    SetUp();
    Words({"images/new.rom", "/q", c.Word});
    QueueItem item = Record(c.ModuleId, 0);
    EXPECT_EQ(kSecFlashItems.Parse(&gArgList, &item), KIV_SUCCESS);
    const u8 selected = item.Selected;
    EXPECT_EQ(selected, 1);
    EXPECT_TRUE(Consumed(1));
    EXPECT_FALSE(Consumed(2));
    const FlashSessionBlock block = GetFlashSessionBlock();
    // The recovery form sets one bit per section. NVRAM, for example, is section 2, so it expects
    // 1 << 2 = 0x4.
    const u32 sections = block.ROMSection;
    if (c.Recovery) {
      EXPECT_EQ(block.FlashOpType, SECURE_METHOD_RECOVERY);
      EXPECT_EQ(sections, 1u << c.Section);
      // The kept base name drops the "images/" directory. FwImage is compared over only its first
      // 7 bytes, the length of "new.rom", since the buffer need not end there.
      EXPECT_STREQ(GetSecFlashRecoveryBaseName(c.ModuleId), "new.rom");
      EXPECT_EQ(std::string(block.FwImage, 7), "new.rom");
    } else {
      EXPECT_EQ(sections, 0u) << "the capsule form notes at execute time";
      EXPECT_EQ(GetSecFlashRecoveryBaseName(c.ModuleId), nullptr);
    }
    // The same item is parsed again without its area word. The Selected value of 1 must fall back
    // to 0.
    Words({"images/new.rom", "/q"});
    item.Selected = 1;
    EXPECT_EQ(kSecFlashItems.Parse(&gArgList, &item), KIV_SUCCESS);
    const u8 again = item.Selected;
    EXPECT_EQ(again, 0) << "without its word";
    TearDown();
  }
}

// The base name is kept in 256 bytes with its terminator: 255 characters
// fit, 256 do not and leave the full name to stand in; nothing is written
// past the buffer either way.
TEST_F(SecFlashItemsTest, RecoveryBaseNameKeptOnlyWhenItFits) {
  const struct {
    size_t Length;
    bool Fits;
  } cases[] = {{1, true}, {255, true}, {256, false}, {4000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Length);
    SetUp();
    const std::string base(c.Length, 'r');
    // The "dir/" prefix makes the full name differ from the base name, so the fallback can be told
    // apart from a kept base.
    Words({"dir/" + base, "/p"});
    QueueItem item = Record(ID_SECFLASH_MAINBIOS_RECOVERY, 0);
    EXPECT_EQ(kSecFlashItems.Parse(&gArgList, &item), KIV_SUCCESS);
    const char* kept = GetSecFlashRecoveryBaseName(ID_SECFLASH_MAINBIOS_RECOVERY);
    if (c.Fits) {
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(std::string(kept), base);
      // Compares at most 4 bytes. With a length of 1, only "r" is checked.
      const size_t shown = std::min<size_t>(c.Length, 4);
      EXPECT_EQ(std::string(GetFlashSessionBlock().FwImage, shown), std::string(shown, 'r'));
    } else {
      EXPECT_EQ(kept, nullptr);
      EXPECT_EQ(std::string(GetFlashSessionBlock().FwImage, 4), "dir/") << "the full name stands in";
    }
    TearDown();
  }
}

}  // namespace
