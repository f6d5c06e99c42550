// Banners and usage screens against golden text, in every mode, with the line
// counts they add for the pager. Compiled twice: with the Linux build's
// screens here and, in the UEFI table tests, with the UEFI build's.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "FakePlatform.h"
#include "KivHookTables.h"
#include "ListElement.h"
#include "ModeFilter.h"
#include "OptionState.h"
#include "TestEdition.h"
#include "TestFiles.h"
#include "UpdateFlow.h"
#include "UsageScreens.h"

namespace KIV_TEST_FILE {

// Compile-time edition switch. Each expectation below picks its golden file or count from it.
constexpr bool kUefi = kTestUefiEdition;

const std::string kEdition = kUefi ? "uefi" : "linux";

// A missing or empty golden file is reported here but still returned, so the comparison that
// follows fails as well.
std::string ReadGolden(const std::string& name) {
  const std::string text = ReadGoldenFile(name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

class UsageScreensTest : public ::testing::Test {
 protected:
  // What body prints, and how many lines it adds to the usage counter.
  std::string Printed(const std::function<void()>& body, int* lines = nullptr) {
    // Clearing the output and the counter first makes the result exactly what body printed and the
    // lines it counted. CountUsageLines(0) reads the total without adding.
    platform.Output.clear();
    ResetUsageLineCount();
    body();
    if (lines != nullptr) {
      *lines = CountUsageLines(0);
    }
    return platform.Output;
  }

  FakePlatform platform;
  FakePlatformScope scope{&platform};
};

// Every screen of every edition and mode.
std::vector<std::string> ScreenGoldens() {
  std::vector<std::string> names = {"banner_norda_linux.txt", "banner_norda_uefi.txt", "usage_rom.txt",
                                    "usage_note.txt", "usage_options_line.txt"};
  for (const char* edition : {"linux", "uefi"}) {
    names.push_back(std::string("banner_manufacture_") + edition + ".txt");
    names.push_back(std::string("banner_2p2_") + edition + ".txt");
    for (const char* mode : {"ft", "ft_emmc", "normal", "normal_emmc"}) {
      names.push_back(std::string("banner_ovt_") + edition + "_" + mode + ".txt");
    }
  }
  for (const char* mode : {"ft", "ft_emmc", "normal", "normal_emmc"}) {
    names.push_back(std::string("banner_norda_linux_ovt_") + mode + ".txt");
  }
  for (const char* program : {"MovraneLnx64", "MovraneLnx32", "MovraneEfi64", "MovraneEfi32"}) {
    names.push_back(std::string("usage_capsule_") + program + ".txt");
  }
  return names;
}

// Every golden screen is a box: each line is 77 characters, with getline's newline removed, and
// begins and ends with '|' or '+'.
TEST(UsageGoldens, EveryBoxLineIs77ColumnsAndANewline) {
  for (const std::string& name : ScreenGoldens()) {
    const std::string text = ReadGolden(name);
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_EQ(text.back(), '\n') << name;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
      number++;
      EXPECT_EQ(line.size(), 77u) << name << " line " << number;
      EXPECT_TRUE(line.front() == '|' || line.front() == '+') << name << " line " << number;
      EXPECT_TRUE(line.back() == '|' || line.back() == '+') << name << " line " << number;
    }
  }
}

// The platform flags of one mode.
struct Mode {
  const char* Name;  // golden name part
  u8 OvtFaultTolerant;
  u8 OvtNormal;
  u8 RuntimeFlashUnavailable;
};

// Fault-tolerant and normal OVT, each with and without runtime flash unavailable (the _emmc
// names).
constexpr Mode kOvtModes[] = {
    {"ft", 1, 0, 0},
    {"ft_emmc", 1, 0, 1},
    {"normal", 0, 1, 0},
    {"normal_emmc", 0, 1, 1},
};

void SetMode(const Mode& mode) {
  SetOvtFaultTolerantMode(mode.OvtFaultTolerant);
  SetOvtNormalMode(mode.OvtNormal);
  SetRuntimeFlashUnavailable(mode.RuntimeFlashUnavailable);
}

// With no OVT mode set the banner counts one line. In OVT modes the Linux build adds the mode line
// and counts 3, while the UEFI build prints its plain banner.
TEST_F(UsageScreensTest, NordaBannerShowsTheOvtModeLineInTheLinuxBuilds) {
  int lines = 0;
  EXPECT_EQ(Printed(PrintNordaBanner, &lines), ReadGolden("banner_norda_" + kEdition + ".txt"));
  EXPECT_EQ(lines, 1);
  for (const Mode& mode : kOvtModes) {
    SCOPED_TRACE(mode.Name);
    SetMode(mode);
    const std::string text = Printed(PrintNordaBanner, &lines);
    if (kUefi) {
      EXPECT_EQ(text, ReadGolden("banner_norda_uefi.txt"));
      EXPECT_EQ(lines, 1);
    } else {
      EXPECT_EQ(text, ReadGolden(std::string("banner_norda_linux_ovt_") + mode.Name + ".txt"));
      EXPECT_EQ(lines, 3);
    }
  }
}

TEST_F(UsageScreensTest, OvtBannerInEveryOvtMode) {
  PrepareProjectLine();
  for (const Mode& mode : kOvtModes) {
    SCOPED_TRACE(mode.Name);
    SetMode(mode);
    int lines = 0;
    EXPECT_EQ(Printed(PrintOvtBanner, &lines), ReadGolden("banner_ovt_" + kEdition + "_" + mode.Name + ".txt"));
    // On Linux, fault tolerant counts 3 and ft_emmc, normal and normal_emmc count 2; the UEFI
    // build counts 6 in every mode.
    const bool extraBorder = mode.OvtFaultTolerant && !mode.RuntimeFlashUnavailable;
    EXPECT_EQ(lines, kUefi ? 6 : extraBorder ? 3 : 2);
  }
}

TEST_F(UsageScreensTest, ManufactureAndTwoPlusTwoBanners) {
  PrepareProjectLine();
  int lines = 0;
  EXPECT_EQ(Printed(PrintManufactureBanner, &lines), ReadGolden("banner_manufacture_" + kEdition + ".txt"));
  EXPECT_EQ(lines, 5);
  EXPECT_EQ(Printed(PrintTwoPlusTwoBanner, &lines), ReadGolden("banner_2p2_" + kEdition + ".txt"));
  EXPECT_EQ(lines, 6);
}

TEST_F(UsageScreensTest, UsageHeadsAndNote) {
  int lines = 0;
  EXPECT_EQ(Printed([] { PrintCapsuleUsage(1, 0); }, &lines),
            ReadGolden("usage_capsule_" + TestProgramName() + ".txt"));
  EXPECT_EQ(lines, kUefi ? 17 : 19);
  // A first argument of 0 prints no capsule head and counts nothing; PrintUsageNote prints nothing
  // when its first argument is 1.
  EXPECT_EQ(Printed([] { PrintCapsuleUsage(0, 0); }, &lines), "");
  EXPECT_EQ(lines, 0);

  EXPECT_EQ(Printed([] { PrintRomUsage(1, 0); }, &lines), ReadGolden("usage_rom.txt"));
  EXPECT_EQ(lines, 7);
  // The UEFI ROM screen repeats the options line.
  EXPECT_EQ(Printed([] { PrintRomUsage(0, 0); }, &lines), kUefi ? ReadGolden("usage_options_line.txt") : "");
  EXPECT_EQ(lines, kUefi ? 1 : 0);

  EXPECT_EQ(Printed([] { PrintUsageNote(0, 0); }, &lines), ReadGolden("usage_note.txt"));
  EXPECT_EQ(lines, 3);
  EXPECT_EQ(Printed([] { PrintUsageNote(1, 0); }), "");
}

TEST_F(UsageScreensTest, TallowModePrintsNeitherBannerNorCapsuleHeadButBracketsTheKeyboard) {
  SetTallowMode(1);
  int lines = 0;
  EXPECT_EQ(Printed(PrintNordaBanner, &lines), "");
  EXPECT_EQ(Printed([] { PrintCapsuleUsage(1, 0); }), "");
  EXPECT_EQ(lines, 0);
  // Each suppressed call still opens and closes the keyboard once.
  EXPECT_EQ(platform.Events, (std::vector<std::string>{"keyboard 1", "keyboard 0", "keyboard 1", "keyboard 0"}));
  // The note and the ROM head are not Tallow's to suppress.
  EXPECT_EQ(Printed([] { PrintUsageNote(0, 0); }), ReadGolden("usage_note.txt"));
}

// The banner the usage head chooses in its parse step, without an embedded
// version text.
struct Choice {
  const char* Name;
  u8 TwoPlusTwo;
  Mode Ovt;
  std::string Golden;
};

// 2+2 wins over OVT, fault-tolerant OVT picks the OVT banner, and the chosen item is marked
// Selected.
TEST_F(UsageScreensTest, UsageHeadChoosesTheBannerOfThePlatform) {
  const std::vector<Choice> choices = {
      {"plain", 0, {"", 0, 0, 0}, "banner_norda_" + kEdition + ".txt"},
      {"2+2", 1, {"", 0, 0, 0}, "banner_2p2_" + kEdition + ".txt"},
      {"2+2 over OVT", 1, {"", 1, 0, 0}, "banner_2p2_" + kEdition + ".txt"},
      {"OVT fault tolerant", 0, {"", 1, 0, 0}, "banner_ovt_" + kEdition + "_ft.txt"},
      {"OVT fault tolerant EMMC", 0, {"", 1, 0, 1}, "banner_ovt_" + kEdition + "_ft_emmc.txt"},
      // Without a version text the Norda banner shows the OVT normal line.
      {"OVT normal", 0, {"", 0, 1, 0}, kUefi ? "banner_norda_uefi.txt" : "banner_norda_linux_ovt_normal.txt"},
  };
  for (const Choice& choice : choices) {
    SCOPED_TRACE(choice.Name);
    ResetOptionState();
    SetTwoPlusTwoPlatform(choice.TwoPlusTwo);
    SetMode(choice.Ovt);
    QueueItem item = {.Class = 61};
    const std::string text = Printed([&] { EXPECT_EQ(ChooseBanner(&gArgList, &item), 0); });
    EXPECT_EQ(text, ReadGolden(choice.Golden));
    EXPECT_EQ(item.Selected, 1);
  }
}

TEST_F(UsageScreensTest, UsageItemsRegisterWithTheEditionsIdsAndClass) {
  QueueItemList queue;
  ASSERT_EQ(RegisterusageheadQueueItem(&queue), 0);
  ASSERT_EQ(RegisterusagefootQueueItem(&queue), 0);
  ASSERT_EQ(ListCount(&queue), 2u);
  // Copies: the records are packed.
  const QueueItem head = *ListElement(&queue, 0);
  const QueueItem foot = *ListElement(&queue, 1);
  // EXPECT_EQ takes its arguments by reference, so the multi-byte fields of the packed records are
  // copied into locals first.
  const u32 headId = head.ModuleId, footId = foot.ModuleId;
  const u16 headPriority = head.Priority, footPriority = foot.Priority;
  const QueueUsageFunction headUsage = head.Usage, footUsage = foot.Usage;
  EXPECT_EQ(headId, kUefi ? 90u : 91u);
  EXPECT_EQ(footId, kUefi ? 91u : 92u);
  EXPECT_EQ(head.Class, kUefi ? 57 : 61);
  EXPECT_EQ(foot.Class, kUefi ? 57 : 61);
  EXPECT_EQ(headPriority, 17600);
  EXPECT_EQ(footPriority, 16370);
  EXPECT_EQ(headUsage, PrintCapsuleUsage);
  EXPECT_EQ(footUsage, PrintUsageNote);
  EXPECT_EQ(head.Selected, 0);
  ListClear(&queue);
}

TEST_F(UsageScreensTest, RefusingModeFilterSilencesTheUsageItems) {
  // The usage callbacks ask with their registered records' classes.
  QueueItemList queue;
  ListInit(&queue);
  ASSERT_EQ(RegisterusageheadQueueItem(&queue), KIV_SUCCESS);
  ASSERT_EQ(RegisterusagefootQueueItem(&queue), KIV_SUCCESS);
  // A filter that returns 0 for every class refuses all usage output. It is reset to nullptr
  // before the test ends.
  ModeFilter = [](u8) -> u8 { return 0; };
  QueueItem item = {.Class = 61};
  EXPECT_EQ(Printed([&] { EXPECT_EQ(ChooseBanner(&gArgList, &item), 0); }), "");
  EXPECT_EQ(item.Selected, 0);
  EXPECT_EQ(Printed([] { PrintCapsuleUsage(1, 0); }), "");
  EXPECT_EQ(Printed([] { PrintUsageNote(0, 0); }), "");
  ModeFilter = nullptr;
  ListClear(&queue);
}

TEST_F(UsageScreensTest, CentredTextUsesEightBitArithmetic) {
  // The padding splits with the extra space on the right: 7 - 2 = 5 gives 2 spaces left and 3
  // right, 7 - 3 gives 2 on each side, and an empty text gives all 4 spaces.
  EXPECT_EQ(Printed([] { PrintCentered("ab", 7); }), "  ab   ");
  EXPECT_EQ(Printed([] { PrintCentered("abc", 7); }), "  abc  ");
  EXPECT_EQ(Printed([] { PrintCentered("", 4); }), "    ");
}

// The pager of a platform that pages its console: the counter at each
// pause, which starts a new page as the UEFI pager does.
std::vector<int> gPausedAt;
KivStatus gPauseAnswer = KIV_SUCCESS;

KivStatus RecordPause() {
  gPausedAt.push_back(CountUsageLines(0));
  ResetUsageLineCount();
  return gPauseAnswer;
}

// The page fills at 18 counted lines; the screens look only after a banner
// and after a usage head, and the 8-bit counter wraps.
TEST_F(UsageScreensTest, APagingPlatformPausesAfterTheBlockThatFillsThePage) {
  OsServiceTable paging = kFakeOsServices;
  paging.PauseUsagePage = RecordPause;
  InstallOsServices(&paging);
  // The plain Norda banner counts one line and the capsule head 17 or 19, matching
  // UsageHeadsAndNote.
  const u8 banner = 1;  // the plain Norda banner counts its title line
  const u8 capsuleHead = kUefi ? 17 : 19;
  const struct {
    const char* Name;
    u8 Before;  // counted lines on the page before the block
    std::function<void()> Block;
    std::vector<int> Pauses;
  } cases[] = {
      {"banner on an empty page",
       0,
       [] {
         QueueItem item = {.Class = 61};
         EXPECT_EQ(ChooseBanner(&gArgList, &item), KIV_SUCCESS);
       },
       {}},
      {"banner that fills the page",
       17,
       [] {
         QueueItem item = {.Class = 61};
         EXPECT_EQ(ChooseBanner(&gArgList, &item), KIV_SUCCESS);
       },
       {17 + banner}},
      {"capsule head after the banner", banner, [] { PrintCapsuleUsage(1, 0); }, {banner + capsuleHead}},
      {"capsule head on an empty page", 0, [] { PrintCapsuleUsage(1, 0); },
       kUefi ? std::vector<int>{} : std::vector<int>{19}},
      {"capsule head that wraps the counter", 239, [] { PrintCapsuleUsage(1, 0); }, {}},
      {"ROM head one line short", 10, [] { PrintRomUsage(1, 0); }, {}},
      {"ROM head that fills the page", 11, [] { PrintRomUsage(1, 0); }, {18}},
      // The note closes the screen: it never pauses.
      {"note on a full page", 20, [] { PrintUsageNote(0, 0); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    gPausedAt.clear();
    ResetOptionState();
    ResetUsageLineCount();
    (void)CountUsageLines(c.Before);
    c.Block();
    EXPECT_EQ(gPausedAt, c.Pauses);
  }
  // Puts the fake services back so later tests run without the paging hook.
  InstallOsServices(&kFakeOsServices);
}

TEST_F(UsageScreensTest, APauseThatCannotTakeFlashBackFailsTheScreen) {
  OsServiceTable paging = kFakeOsServices;
  paging.PauseUsagePage = RecordPause;
  InstallOsServices(&paging);
  gPauseAnswer = KIV_ERR_WRITE_PROTECTED;
  (void)CountUsageLines(17);
  QueueItem item = {.Class = 61};
  EXPECT_EQ(ChooseBanner(&gArgList, &item), KIV_ERR_WRITE_PROTECTED);
  (void)CountUsageLines(17);
  PrintRomUsage(1, 0);
  // PrintRomUsage returns nothing, so its failed pause shows up in gStatus instead.
  EXPECT_EQ(gStatus, KIV_ERR_WRITE_PROTECTED);
  // Resetting the answer and the services keeps the refusal from reaching later tests.
  gPauseAnswer = KIV_SUCCESS;
  InstallOsServices(&kFakeOsServices);
}

}  // namespace
