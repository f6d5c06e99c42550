// The Tallow option table: which words it recognises and with which values,
// the "/CMD:" text over several words, the one-row-per-item rule, and the
// runner that calls the targeted items before and after the packages.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ArgWords.h"
#include "FakePlatform.h"
#include "ModuleIds.h"
#include "OptionState.h"
#include "TallowNvs.h"
#include "TallowOptions.h"

namespace KIV_TEST_FILE {

// What the runner called, in order: "<id>" or "<id>=<value>" for the items
// whose rule hands a value over.
std::vector<std::string> gCalls;
u32 gFailingId = 0;

KivStatus RecordExecute(QueueItemList* queue, u32 index) {
  const QueueItem& item = QueuedItem(queue, index);
  const char* value = GetTallowOptionValue();
  gCalls.push_back(std::to_string(item.ModuleId) + (value != nullptr ? std::string("=") + value : ""));
  SetTallowOptionValue(nullptr);
  return item.ModuleId == gFailingId ? KIV_ERR_UNDEFINED : KIV_SUCCESS;
}

class TallowOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gCalls.clear();
    gFailingId = 0;
    ResetCoreState();
    BuildTallowOptionTable();
  }
  void TearDown() override { ResetCoreState(); }

  // The table's given rows as "<key>=<value>", in table order.
  static std::string GivenRows() {
    std::string given;
    for (u32 r = 0; r < gTallowOptions.Count; r++) {
      if (gTallowOptions.Rows[r].Given != 0) {
        given +=
            std::string(given.empty() ? "" : " ") + gTallowOptions.Rows[r].Key + "=" + gTallowOptions.Rows[r].Value;
      }
    }
    return given;
  }

  // Matches each word (upper-cased, the typed text kept) at its position;
  // the marks as a string of digits.
  static std::string Match(const std::vector<std::string>& words) {
    std::vector<u8> marks(words.size(), 0);
    for (size_t i = 0; i < words.size(); i++) {
      std::string upper = words[i];
      for (char& c : upper) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      }
      EXPECT_EQ(MatchTallowOption(static_cast<u32>(i), upper.c_str(), words[i].c_str(), marks.data()), 0u);
    }
    std::string text;
    for (const u8 mark : marks) {
      text += static_cast<char>('0' + mark);
    }
    return text;
  }

  void Queue(const std::vector<u32>& ids, u8 selected = 0) {
    for (const u32 id : ids) {
      mItems.push_back(QueueItem{.ModuleId = id, .Execute = RecordExecute, .Selected = selected});
    }
    for (QueueItem& item : mItems) {
      ASSERT_EQ(PushQueueItem(&gQueueItemList, &item), KIV_SUCCESS);
    }
  }

  FakePlatform mPlatform;
  FakePlatformScope mScope{&mPlatform};
  std::vector<QueueItem> mItems = std::vector<QueueItem>();

  void SetUpItems() { mItems.reserve(32); }
};

TEST_F(TallowOptionsTest, TheTableHasItsRowsInOrder) {
  ASSERT_EQ(gTallowOptions.Count, 42u);
  const TallowOptionRow* rows = gTallowOptions.Rows;
  EXPECT_STREQ(rows[0].Key, "/L");
  EXPECT_STREQ(rows[16].Key, "/L15");
  EXPECT_STREQ(rows[16].Value, "15");
  EXPECT_EQ(rows[16].TargetId, Id_RH_Ln_Flash);
  EXPECT_STREQ(rows[17].Key, "/K");
  EXPECT_EQ(rows[17].TargetId, Id_NCB_Open_File);
  EXPECT_STREQ(rows[18].Value, "0");
  EXPECT_EQ(rows[33].TargetId, Id_NCB_Kn_Open_File);
  const char* tail[] = {"/A:", "/A", "/OAD", "/JBC", "/CMD:", "/HOLE:", "/OEMSMI:", "/Q"};
  for (u32 i = 0; i < 8; i++) {
    EXPECT_STREQ(rows[34 + i].Key, tail[i]);
  }
  EXPECT_EQ(rows[41].TargetId, Id_quiet);
  for (u32 r = 0; r < 42; r++) {
    EXPECT_EQ(rows[r].Allowed, 1);
    EXPECT_EQ(rows[r].Given, 0);
  }
}

TEST_F(TallowOptionsTest, WordsFindTheirRowsAndValues) {
  // The queue holds every item the table serves, as the UEFI programs' does.
  SetUpItems();
  std::vector<u32> targets;
  for (u32 r = 0; r < gTallowOptions.Count; r++) {
    if (std::find(targets.begin(), targets.end(), gTallowOptions.Rows[r].TargetId) == targets.end()) {
      targets.push_back(gTallowOptions.Rows[r].TargetId);
    }
  }
  Queue(targets);
  const std::string value300(300, 'v');
  const std::string value510(510, 'v');
  const struct {
    std::vector<std::string> Words;
    const char* Marks;
    std::string Given;
  } cases[] = {
      {{"/L"}, "2", "/L="},
      {{"/l1"}, "2", "/L1=1"},
      // The word for hole 10 passes the rows of "/L" and hole 1 on its way.
      {{"/L10"}, "2", "/L10=10"},
      {{"/L16"}, "0", ""},
      {{"/K"}, "2", "/K="},
      {{"/K7"}, "2", "/K7=7"},
      {{"/A"}, "2", "/A="},
      // A value key without its value is passed to the next row.
      {{"/A:"}, "2", "/A=:"},
      {{"/a:Key.Bin"}, "2", "/A:=Key.Bin"},
      {{"/HOLE:"}, "0", ""},
      {{"/hole:Hole1.bin"}, "2", "/HOLE:=Hole1.bin"},
      {{"/OEMSMI:0x5A"}, "2", "/OEMSMI:=0x5A"},
      {{"/OAD"}, "2", "/OAD="},
      {{"/JBC"}, "2", "/JBC="},
      {{"/Q"}, "2", "/Q="},
      {{"/QX"}, "0", ""},
      {{"/P"}, "0", ""},
      // A value that fits its field whole, and one that does not.
      {{"/HOLE:" + value300}, "2", "/HOLE:=" + value300},
      {{"/HOLE:" + value510}, "0", ""},
      // One row per item: a second row for the same item is refused, the
      // same word again is not.
      {{"/K2", "/K7"}, "20", "/K2=2"},
      {{"/K7", "/K2"}, "20", "/K7=7"},
      {{"/K2", "/K2"}, "22", "/K2=2"},
      {{"/L3", "/L4"}, "20", "/L3=3"},
      {{"/A:f", "/A"}, "20", "/A:=f"},
      // "/K" and "/K2" serve different items.
      {{"/K", "/K2"}, "22", "/K= /K2=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Words[0].substr(0, 20) + (c.Words.size() > 1 ? " " + c.Words[1] : ""));
    BuildTallowOptionTable();
    EXPECT_EQ(Match(c.Words), c.Marks);
    EXPECT_EQ(GivenRows(), c.Given);
  }
}

// A word is taken only when the queue holds the item that serves its row:
// the Linux programs register the ROM-hole and OEM SMI items without
// queueing them, so those words would be taken and do nothing.
TEST_F(TallowOptionsTest, AWordWhoseItemIsNotQueuedIsNotRecognised) {
  SetUpItems();
  Queue({Id_NCB_Open_File, Id_NCB_Kn_Open_File, Id_oemactkey, Id_deleteoemactkey, Id_JBC, Id_quiet});
  EXPECT_EQ(Match({"/L", "/L3", "/HOLE:Hole1.bin", "/OEMSMI:0x5A", "/K", "/K2", "/A:Key.bin", "/OAD", "/JBC", "/Q"}),
            "0000222222");
  EXPECT_EQ(GivenRows(), "/K= /K2=2 /A:=Key.bin /OAD= /JBC= /Q=");
}

// The table lives for the run: the run's reset gives it back.
TEST_F(TallowOptionsTest, TheRunsResetFreesTheTable) {
  ASSERT_NE(gTallowOptions.Rows, nullptr);
  ResetCoreState();
  EXPECT_EQ(gTallowOptions.Rows, nullptr);
  EXPECT_EQ(gTallowOptions.Count, 0u);
}

TEST_F(TallowOptionsTest, GivenRowsSelectTheirItemsAndKtfwTurnsEveryOptionOff) {
  SetUpItems();
  Queue({Id_NCB_Kn_Open_File, Id_NCB_Kn_Flash_File, Id_quiet});
  EXPECT_EQ(Match({"/K2", "/Q"}), "22");
  EXPECT_EQ(mItems[0].Selected, 1);
  EXPECT_EQ(mItems[1].Selected, 0);
  EXPECT_EQ(mItems[2].Selected, 1);

  BuildTallowOptionTable();
  gTallowNvs.KtfwValue = 1;
  EXPECT_EQ(Match({"/K2", "/Q", "/L", "/A:x"}), "0000");
  std::vector<u8> marks(2, 0);
  ArgWords words;
  words.Set({"/CMD:{x}"});
  char word[] = "/CMD:{x}";
  EXPECT_EQ(ParseTallowCmdOption(1, word, marks.data(), &gArgList), 0);
  EXPECT_EQ(marks[1], 0);
  EXPECT_EQ(GivenRows(), "");
}

TEST_F(TallowOptionsTest, CommandTextIsJoinedAcrossWords) {
  const std::string long250(250, 'x');
  const struct {
    std::vector<std::string> Words;
    u8 Joined;
    const char* Marks;
    std::string Value;  // empty: the row stays not given
  } cases[] = {
      {{"/CMD:{run}"}, 0, "2", "run"},
      {{"/cmd:{Echo", "Hello}", "/B"}, 1, "220", "Echo Hello"},
      {{"/CMD:\"{a", "b", "c}\""}, 2, "222", "a b c"},
      {{"/CMD:\"{ab}\""}, 0, "2", "ab"},
      {{"/CMD:{a}"}, 0, "2", "a"},
      // At most 7 characters: too short; never closed: the words joined so
      // far are counted, nothing is marked.
      {{"/CMD:{}"}, 0, "0", ""},
      {{"/CMD:{abc", "def"}, 1, "00", ""},
      {{"/CMD:abc}"}, 0, "0", ""},
      // Longer than the 255-byte buffer: refused.
      {{"/CMD:{" + long250 + "}"}, 0, "0", ""},
      {{"/CMD:{" + std::string(246, 'x') + "}"}, 0, "2", std::string(246, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Words[0].substr(0, 24));
    BuildTallowOptionTable();
    ArgWords words;
    words.Set(c.Words);
    std::vector<u8> marks(c.Words.size() + 1, 0);
    std::string first = c.Words[0];
    EXPECT_EQ(ParseTallowCmdOption(1, first.data(), marks.data(), &gArgList), c.Joined);
    std::string text;
    for (size_t i = 1; i <= c.Words.size(); i++) {
      text += static_cast<char>('0' + marks[i]);
    }
    EXPECT_EQ(text, c.Marks);
    EXPECT_EQ(GivenRows(), c.Value.empty() ? "" : "/CMD:=" + c.Value);
  }
}

TEST_F(TallowOptionsTest, CapsuleWordsGiveTheirRowsOnly) {
  EXPECT_EQ(MatchTallowCapsuleOption("/JBC"), 1);
  EXPECT_EQ(MatchTallowCapsuleOption("/Q"), 1);
  EXPECT_EQ(MatchTallowCapsuleOption("/K"), 0);
  EXPECT_EQ(MatchTallowCapsuleOption("/JBCX"), 0);
  EXPECT_EQ(GivenRows(), "/JBC= /Q=");
}

TEST_F(TallowOptionsTest, TheRunnerCallsTheTargetedItemsBeforeAndAfterThePackages) {
  SetUpItems();
  // Queue order, not rule order, decides the calls' order.
  Queue({Id_cmd_afterflash, Id_NCB_Kn_Flash_File, Id_NCB_Kn_Open_File, Id_oemactkey, Id_oaknotify, Id_JBC,
         Id_cmd_startflash, Id_cmd_beginflash, Id_cmd_beginend, Id_NCB_Open_File, Id_quiet, Id_OEMSMI});
  ArgWords words;
  words.Set({"/CMD:{go}"});
  std::vector<u8> marks(2, 0);
  char cmd[] = "/CMD:{go}";
  ASSERT_EQ(ParseTallowCmdOption(1, cmd, marks.data(), &gArgList), 0);
  EXPECT_EQ(Match({"/K7", "/A:Key.bin", "/JBC", "/Q", "/OEMSMI:1"}), "22222");
  ASSERT_EQ(RunTallowOptionItems(&gQueueItemList, TallowOptionSet::BeforeFlash), KIV_SUCCESS);
  const std::string jbc = std::to_string(Id_JBC);
  const std::string start = std::to_string(Id_cmd_startflash);
  const std::string begin = std::to_string(Id_cmd_beginflash);
  EXPECT_EQ(gCalls, (std::vector<std::string>{jbc, start, begin + "=go"}));

  gCalls.clear();
  ASSERT_EQ(RunTallowOptionItems(&gQueueItemList, TallowOptionSet::AfterFlash), KIV_SUCCESS);
  // The notify item runs only when selected, which nothing did here.
  EXPECT_EQ(gCalls,
            (std::vector<std::string>{std::to_string(Id_cmd_afterflash), std::to_string(Id_NCB_Kn_Flash_File),
                                      std::to_string(Id_NCB_Kn_Open_File) + "=7",
                                      std::to_string(Id_oemactkey) + "=Key.bin", std::to_string(Id_cmd_beginend)}));

  gCalls.clear();
  mItems[4].Selected = 1;
  gFailingId = Id_NCB_Kn_Open_File;
  EXPECT_EQ(RunTallowOptionItems(&gQueueItemList, TallowOptionSet::AfterFlash), KIV_ERR_UNDEFINED);
  EXPECT_EQ(gCalls, (std::vector<std::string>{std::to_string(Id_cmd_afterflash), std::to_string(Id_NCB_Kn_Flash_File),
                                              std::to_string(Id_NCB_Kn_Open_File) + "=7"}));
}

}  // namespace KIV_TEST_FILE
