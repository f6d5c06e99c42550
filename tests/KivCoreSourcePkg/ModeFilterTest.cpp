// The execution-mode filter: every filter against the class bytes the items
// use, the class-0 items that no filter is asked about, and the short usage
// screen that the Tallow filter makes the run's.
#include <gtest/gtest.h>

#include <string>

#include "FakePlatform.h"
#include "KivCore.h"
#include "ModeFilter.h"
#include "TestFiles.h"

namespace KIV_TEST_FILE {

// The class bytes of the items, and two that only the Tallow bit passes.
constexpr u8 kClasses[] = {0x01, 0x04, 0x05, 0x11, 0x15, 0x19, 0x1D, 0x39, 0x3D, 0x02, 0x06, 0x0D, 0x10, 0x20};

struct FilterCase {
  const char* Name;
  ModeFilterFunction Filter;
  u8 ModeBit;
};

constexpr FilterCase kFilters[] = {
    {"default", PassDefaultMode, 0x01}, {"normal", PassNormalMode, 0x01}, {"Tallow", PassTallowMode, 0x02},
    {"2+2", PassTwoPlusTwoMode, 0x08},  {"OVT", PassOvtMode, 0x10},       {"OVT EMMC", PassOvtEmmcMode, 0x20},
};

// The table written out for the filters whose answers the items depend on
// most: which of the used classes act in each mode.
struct Row {
  u8 Class;
  u8 Normal, Tallow, TwoPlusTwo, Ovt, OvtEmmc;
};
constexpr Row kExpected[] = {
    {0x01, 1, 0, 0, 0, 0}, {0x04, 1, 1, 1, 1, 1}, {0x05, 1, 1, 1, 1, 1}, {0x11, 1, 0, 0, 1, 0},
    {0x15, 1, 1, 1, 1, 1}, {0x19, 1, 0, 1, 1, 0}, {0x1D, 1, 1, 1, 1, 1}, {0x39, 1, 0, 1, 1, 1},
    {0x3D, 1, 1, 1, 1, 1}, {0x02, 0, 1, 0, 0, 0}, {0x06, 1, 1, 1, 1, 1}, {0x0D, 1, 1, 1, 1, 1},
};

class ModeFilterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ModeFilter = nullptr;
    gUsageOverride = nullptr;
  }
  FakePlatform mPlatform;
  FakePlatformScope mScope{&mPlatform};
};

TEST_F(ModeFilterTest, EachFilterPassesItsModeBitAndTheAllModesBit) {
  for (const FilterCase& f : kFilters) {
    for (u8 itemClass : kClasses) {
      const u8 expected = (itemClass & (f.ModeBit | ITEM_CLASS_ALL_MODES)) != 0 ? 1 : 0;
      EXPECT_EQ(f.Filter(itemClass), expected) << f.Name << " class 0x" << std::hex << int{itemClass};
    }
  }
}

TEST_F(ModeFilterTest, ClassTableOfTheModes) {
  for (const Row& row : kExpected) {
    SCOPED_TRACE(testing::Message() << "class 0x" << std::hex << int{row.Class});
    EXPECT_EQ(PassNormalMode(row.Class), row.Normal);
    EXPECT_EQ(PassDefaultMode(row.Class), row.Normal);
    EXPECT_EQ(PassTallowMode(row.Class), row.Tallow);
    EXPECT_EQ(PassTwoPlusTwoMode(row.Class), row.TwoPlusTwo);
    EXPECT_EQ(PassOvtMode(row.Class), row.Ovt);
    EXPECT_EQ(PassOvtEmmcMode(row.Class), row.OvtEmmc);
  }
}

TEST_F(ModeFilterTest, RefusalFollowsTheInstalledFilterAndNeverTouchesClassZero) {
  EXPECT_FALSE(ModeFilterRefuses(0x01));  // no filter: everything acts
  for (const FilterCase& f : kFilters) {
    ModeFilter = f.Filter;
    EXPECT_FALSE(ModeFilterRefuses(0x00)) << f.Name;  // no filter passes class 0
    EXPECT_FALSE(ModeFilterRefuses(0x04)) << f.Name;
    EXPECT_EQ(ModeFilterRefuses(0x01), f.ModeBit != 0x01) << f.Name;
  }
}

TEST_F(ModeFilterTest, OnlyTheTallowFilterInstallsTheShortUsageScreen) {
  for (const FilterCase& f : kFilters) {
    gUsageOverride = nullptr;
    (void)f.Filter(0x01);
    EXPECT_EQ(gUsageOverride, f.Filter == PassTallowMode ? ReportUnknownOptionShort : nullptr) << f.Name;
  }
}

// The short screen: both usage passes, no options line, then the word and
// the error text; a word fails the run.
void UsageLines(int part, u32 index) { gPrint("usage %d of item %u\n", part, index); }

TEST_F(ModeFilterTest, ShortUsageScreenLeavesOutTheOptionsLine) {
  QueueItem first = {.ModuleId = 1, .Usage = UsageLines};
  QueueItem silent = {.ModuleId = 2};
  QueueItemList queue;
  ListInit(&queue);
  ASSERT_TRUE(ListPushBack(&queue, &first));
  ASSERT_TRUE(ListPushBack(&queue, &silent));
  gPrint = CapturePrint;

  ReportUnknownOptionShort(nullptr, nullptr, &queue);
  EXPECT_EQ(mPlatform.Output, "usage 1 of item 0\nusage 0 of item 0\n");
  EXPECT_EQ(gStatus, KIV_SUCCESS);

  mPlatform.Output.clear();
  ReportUnknownOptionShort("/zz", "Invalid Usage", &queue);
  EXPECT_EQ(mPlatform.Output,
            "usage 1 of item 0\nusage 0 of item 0\nUnknown command or option : /zz\nERROR : Invalid Usage");
  EXPECT_EQ(mPlatform.Output.find(ReadGoldenFile("usage_options_line.txt")), std::string::npos);
  EXPECT_EQ(gStatus, KIV_ERR_UNKNOWN_COMMAND);
  ListClear(&queue);
}

}  // namespace
