// The option items and the execution-mode item on the fake platform: the
// mode the platform and "/SM:" choose, the firmware's keyed option words of
// the delay and ROM-id length items with their numbers, "/JBC", the ROM file
// without region options, the top-swap mark, and a quiet run.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "../HxprLibPkg/HxprFakeFirmware.h"
#include "ConsoleOutput.h"
#include "FlashEngine.h"
#include "ItemBehaviours.h"
#include "ItemRecord.h"
#include "Jept.h"
#include "KivHookTables.h"
#include "ModeFilter.h"
#include "OptionItems.h"
#include "OptionState.h"
#include "RomFile.h"
#include "SecureFlashLib.h"
#include "SecureFlashRecords.h"
#include "TestFiles.h"

namespace KIV_TEST_FILE {

// One row of the keyed option table the fake firmware hands back: the key byte an item looks its
// word up by, and the word itself, in whatever case the test writes it.
struct KeyedRow {
  u8 Key;
  std::string Name;
};

// The keyed string table rows the fake firmware answers with.
std::vector<KeyedRow>* gKeyedRows = nullptr;

// Fills a request buffer only when its record type byte asks for keyed strings and a table is
// installed; any other request passes through untouched. The header reports the table present, the
// row count cut to 16 bits and an entries offset of 17. The rows follow one after another from
// byte 39, so row n starts at 39 plus n times the size of OptionNameEntry.
void AnswerKeyedStrings(u8* buffer) {
  if (buffer[kHxprRecordOffset] != HXPR_TYPE_KEYED_STRINGS || gKeyedRows == nullptr) {
    return;
  }
  KeyedStringAnswer answer = {};
  answer.Status = kKeyedTablePresent;
  answer.EntriesOffset = 17;
  answer.Count = static_cast<u16>(gKeyedRows->size());
  PutRecordIn(buffer, answer);
  u32 at = 39;
  for (const KeyedRow& row : *gKeyedRows) {
    // Each entry starts zeroed, so a name shorter than the field ends in zero bytes without a
    // terminator being copied.
    OptionNameEntry entry = {};
    entry.Key = row.Key;
    memcpy(entry.Name, row.Name.data(), row.Name.size());
    memcpy(buffer + at, &entry, sizeof entry);
    at += sizeof entry;
  }
}

// Printing is captured into mPlatform.Output, keyed-string requests are answered from mKeyedRows,
// and each test starts with an empty queue. Items are queued by pointer, so each must outlive its
// use in mQueue; TearDown clears the queue before anything else.
class OptionItemsTest : public HxprFakeTest {
 protected:
  void SetUp() override {
    HxprFakeTest::SetUp();
    gPrint = CapturePrint;
    // Set before any Keyed call so the answer hook reads this fixture's rows; cleared in TearDown
    // so the global never refers to a finished fixture.
    gKeyedRows = &mKeyedRows;
    mFirmware.Answer = AnswerKeyedStrings;
    ListInit(&mQueue);
  }
  void TearDown() override {
    ListClear(&mQueue);
    gKeyedRows = nullptr;
    // ModeFilter is global and several tests set it, so resetting it keeps one test's filter out
    // of the next.
    ModeFilter = nullptr;
    HxprFakeTest::TearDown();
  }

  // The firmware's keyed option words, loaded as the manufacturing-mode
  // item loads them.
  void Keyed(std::vector<KeyedRow> rows) {
    // The rows must be in place before the load, because LoadKeyedStringTable reaches the firmware
    // and AnswerKeyedStrings reads them then. Manufacturing mode follows whether the load
    // succeeded; the assertion ends the helper, though not the test, when it did not.
    mKeyedRows = std::move(rows);
    SetManufacturingMode(LoadKeyedStringTable() ? 1 : 0);
    ASSERT_EQ(IsManufacturingMode(), 1);
  }

  // The run's argument list: the program name, then the words.
  void Words(const std::vector<std::string>& words) {
    // The old list is freed before a new one is built. Index 0 is always the program name, so the
    // first test word is index 1 in Consumed.
    FreeArgList();
    mWords = {"MovraneLnx64"};
    mWords.insert(mWords.end(), words.begin(), words.end());
    // mArgv holds pointers into mWords' strings, so it is rebuilt only once mWords is complete,
    // and mWords stays unchanged until the next call.
    mArgv.clear();
    for (std::string& word : mWords) {
      mArgv.push_back(word.data());
    }
    BuildArgList(&gArgList, static_cast<int>(mArgv.size()), mArgv.data());
  }

  // An index past the end answers false, the same as a word not taken.
  bool Consumed(u32 index) {
    const ArgRecord* record = ElementAt(&gArgList, index);
    return record != nullptr && record->Consumed == 1;
  }

  // Appends a record to the test's queue and answers its index.
  u32 Queue(QueueItem* item) {
    // The index answered is what the Execute steps take to find the item.
    EXPECT_TRUE(ListPushBack(&mQueue, item));
    return ListCount(&mQueue) - 1;
  }

  std::vector<KeyedRow> mKeyedRows;
  std::vector<std::string> mWords;
  std::vector<char*> mArgv;
  QueueItemList mQueue;
};

// ---------------------------------------------------------------------------
// Execution mode

TEST_F(OptionItemsTest, RegistrationInstallsTheDefaultFilterAndKeepsItsStatus) {
  // The status passed in comes back unchanged, here an out-of-memory error, and the default filter
  // is installed regardless.
  EXPECT_EQ(kExecutionModeItem.AfterRegister(&mQueue, KIV_ERR_OUT_OF_MEMORY), KIV_ERR_OUT_OF_MEMORY);
  EXPECT_EQ(ModeFilter, PassDefaultMode);
}

// The cases rank the facts: 2+2 wins over Tallow, OVT wins over 2+2, and missing runtime flash
// turns only the OVT filter into PassOvtEmmcMode; alone it leaves the normal one.
TEST_F(OptionItemsTest, PlatformFactsChooseTheFilter) {
  const struct {
    const char* Name;
    u8 Tallow, TwoPlusTwo, OvtFaultTolerant, OvtNormal, RuntimeUnavailable;
    ModeFilterFunction Expected;
  } cases[] = {
      {"ordinary", 0, 0, 0, 0, 0, PassNormalMode},
      {"Tallow", 1, 0, 0, 0, 0, PassTallowMode},
      {"2+2 over Tallow", 1, 1, 0, 0, 0, PassTwoPlusTwoMode},
      {"OVT fault tolerant", 0, 1, 1, 0, 0, PassOvtMode},
      {"OVT normal", 0, 0, 0, 1, 0, PassOvtMode},
      {"OVT without runtime flash", 0, 0, 0, 1, 1, PassOvtEmmcMode},
      {"runtime flash alone", 0, 0, 0, 0, 1, PassNormalMode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    SetTallowMode(c.Tallow);
    SetTwoPlusTwoPlatform(c.TwoPlusTwo);
    SetOvtFaultTolerantMode(c.OvtFaultTolerant);
    SetOvtNormalMode(c.OvtNormal);
    SetRuntimeFlashUnavailable(c.RuntimeUnavailable);
    // The "/SM:0" word is there on purpose: with the mode option left off the filter comes only
    // from the platform facts.
    Words({"/SM:0"});
    QueueItem item = {.ModuleId = Id_SM, .Class = 0x04};
    // Without the mode option the word is not looked at.
    EXPECT_EQ(kExecutionModeItem.Parse(&gArgList, &item), KIV_SUCCESS);
    EXPECT_EQ(ModeFilter, c.Expected);
    EXPECT_FALSE(Consumed(1));
    EXPECT_EQ(item.Selected, 0);
  }
}

// With the 2+2 platform set, PassTwoPlusTwoMode is the filter every case starts from, so a case
// that keeps it shows the word chose nothing. Values 0, 1, 4 and 5 each force a filter; 2, 3 and
// -1 keep the platform's silently; 6, 7, non-numbers, trailing junk and numbers past 32 bits print
// the error line. In every case the word is taken and the item selected, while the file word at
// index 1 stays untaken.
TEST_F(OptionItemsTest, ModeWordForcesAFilterOrIsRefused) {
  constexpr char kNotThisMode[] = "Error - Not this mode in Qel.\n";
  const struct {
    const char* Word;
    ModeFilterFunction Expected;
    bool Refused;  // prints the error line
  } cases[] = {
      {"/SM:0", PassNormalMode, false},
      {"/sm:1", PassTallowMode, false},
      {"/SM:2", PassTwoPlusTwoMode, false},  // no mode: the platform's stays
      {"/SM:3", PassTwoPlusTwoMode, false},
      {"/SM:4", PassOvtMode, false},
      {"/SM:5", PassOvtEmmcMode, false},
      {"/SM:-1", PassTwoPlusTwoMode, false},
      {"/SM:6", PassTwoPlusTwoMode, true},
      {"/SM:7", PassTwoPlusTwoMode, true},
      {"/SM:abc", PassTwoPlusTwoMode, true},
      {"/SM:4x", PassTwoPlusTwoMode, true},
      {"/SM:4294967296", PassTwoPlusTwoMode, true},  // 0 once wrapped to 32 bits
      {"/SM:99999999999999999999", PassTwoPlusTwoMode, true},
      {"/SM:-", PassTwoPlusTwoMode, true},
  };
  SetTwoPlusTwoPlatform(1);
  SetModeOptionEnabled(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Word);
    // Cleared each case so the comparison sees only this word's output.
    mPlatform.Output.clear();
    Words({"rom.bin", c.Word});
    QueueItem item = {.ModuleId = Id_SM, .Class = 0x04};
    EXPECT_EQ(kExecutionModeItem.Parse(&gArgList, &item), KIV_SUCCESS);
    EXPECT_EQ(ModeFilter, c.Expected);
    EXPECT_TRUE(Consumed(2));
    EXPECT_FALSE(Consumed(1));
    EXPECT_EQ(item.Selected, 1);
    EXPECT_EQ(mPlatform.Output, c.Refused ? kNotThisMode : "");
  }

  // The prefix alone is no mode word.
  Words({"rom.bin", "/SM:"});
  QueueItem item = {.ModuleId = Id_SM, .Class = 0x04};
  EXPECT_EQ(kExecutionModeItem.Parse(&gArgList, &item), KIV_SUCCESS);
  // Neither taken nor selected, unlike every refused word above.
  EXPECT_FALSE(Consumed(2));
  EXPECT_EQ(item.Selected, 0);
}

// ---------------------------------------------------------------------------
// Keyed option words with numbers

TEST_F(OptionItemsTest, SmiDelayWordsTakeTheirNumbers) {
  // Keys 4 and 5 name the time and block-count words; the words below use another case than the
  // rows, so the match ignores case.
  Keyed({{4, "/smidelay:"}, {5, "/smibkdelay:"}});
  Words({"rom.bin", "/SMIDELAY:25", "/smibkdelay:3"});
  QueueItem time = {.ModuleId = Id_smidelay, .Class = 0x39};
  QueueItem blocks = {.ModuleId = Id_smibkdelay, .Class = 0x39};
  // Execute finds each item by its queue index, so both are queued before they run.
  const u32 timeIndex = Queue(&time);
  const u32 blocksIndex = Queue(&blocks);
  EXPECT_EQ(kDelayItems.Parse(&gArgList, &time), KIV_SUCCESS);
  EXPECT_EQ(kDelayItems.Parse(&gArgList, &blocks), KIV_SUCCESS);
  EXPECT_TRUE(Consumed(2));
  EXPECT_TRUE(Consumed(3));
  EXPECT_EQ(time.Selected, 1);
  EXPECT_EQ(blocks.Selected, 1);

  // The time item prints two lines with the same value and stores it in gFlashEngineSettings; the
  // block item's number is read back through GetSmiDelayBlockCount.
  EXPECT_EQ(kDelayItems.Execute(&mQueue, timeIndex), KIV_SUCCESS);
  EXPECT_EQ(kDelayItems.Execute(&mQueue, blocksIndex), KIV_SUCCESS);
  EXPECT_EQ(gFlashEngineSettings.SmiDelayMs, 25u);
  EXPECT_EQ(GetSmiDelayBlockCount(), 3u);
  EXPECT_EQ(mPlatform.Output,
            " SMI Delay Time : 25\n For Platform SMI Delay Time : 25\n SMI Delay Time Block Cnt: 3\n");
}

// A word is taken only when it holds the firmware's full name followed by a plain non-negative
// number within 32 bits: 4294967301 is 2^32 plus 5 and is refused rather than read as 5. With no
// row under key 4 the word is not recognised, whatever other keys hold.
TEST_F(OptionItemsTest, DelayWordThatCannotBeUsedStaysUnconsumed) {
  const struct {
    const char* Name;
    std::vector<KeyedRow> Rows;
    const char* Word;
  } cases[] = {
      {"negative", {{4, "/smidelay:"}}, "/smidelay:-5"},
      {"junk", {{4, "/smidelay:"}}, "/smidelay:5ms"},
      {"no number", {{4, "/smidelay:"}}, "/smidelay:x"},
      {"wraps in 32 bits", {{4, "/smidelay:"}}, "/smidelay:4294967301"},
      {"firmware name shorter than the word", {{4, "/smi"}}, "/smidelay:5"},
      {"firmware name longer than the word", {{4, "/smidelay:xyz"}}, "/smidelay:5"},
      {"no firmware name", {{5, "/smibkdelay:"}}, "/smidelay:5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Keyed(c.Rows);
    Words({"rom.bin", c.Word});
    QueueItem item = {.ModuleId = Id_smidelay, .Class = 0x39};
    EXPECT_EQ(kDelayItems.Parse(&gArgList, &item), KIV_SUCCESS);
    EXPECT_FALSE(Consumed(2));
    EXPECT_EQ(item.Selected, 0);
  }
}

// With no word before it, the pass reports an unknown command instead of taking the word.
TEST_F(OptionItemsTest, NumberWordAloneEndsTheParsePass) {
  Keyed({{4, "/smidelay:"}});
  Words({"/smidelay:5"});
  QueueItem item = {.ModuleId = Id_smidelay, .Class = 0x39};
  EXPECT_EQ(kDelayItems.Parse(&gArgList, &item), KIV_ERR_UNKNOWN_COMMAND);
}

// Both TDR items are registered first, at queue indexes 0 and 1, because parsing either word
// selects both of them.
TEST_F(OptionItemsTest, TdrWordsSelectTheBeginAndEndItems) {
  ASSERT_EQ(RegistertdrdelayprocQueueItem(&mQueue), KIV_SUCCESS);
  ASSERT_EQ(RegistertdrdelayprocendQueueItem(&mQueue), KIV_SUCCESS);
  QueueItem* begin = ElementAt(&mQueue, 0);
  QueueItem* end = ElementAt(&mQueue, 1);
  ASSERT_NE(begin, nullptr);
  ASSERT_NE(end, nullptr);
  const struct {
    u32 Id;
    const char* Word;
    i32 Value;
  } cases[] = {{Id_tdrdelay, "/TDR", -1}, {Id_tdrdelayn, "/tdrdelay:30", 30}};
  // Selection is cleared each case so each word is seen to select both items by itself; "/TDR"
  // gives the value -1 and "/tdrdelay:30" gives 30.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Word);
    begin->Selected = 0;
    end->Selected = 0;
    Keyed({{2, "/tdr"}, {3, "/tdrdelay:"}});
    Words({"rom.bin", c.Word});
    QueueItem item = {.ModuleId = c.Id, .Class = 0x39};
    EXPECT_EQ(kDelayItems.Parse(&gArgList, &item), KIV_SUCCESS);
    EXPECT_TRUE(Consumed(2));
    EXPECT_EQ(begin->Selected, 1);
    EXPECT_EQ(end->Selected, 1);
    EXPECT_EQ(GetTdrDelayValue(), c.Value);
  }
  mPlatform.Output.clear();
  // The begin item's execute step prints this platform's refusal line and still returns success.
  EXPECT_EQ(begin->Execute(&mQueue, 0), KIV_SUCCESS);
  EXPECT_EQ(mPlatform.Output, " -Tdrdelay command only support windows platfrom.\n");
}

// Lengths 0 through 8 pass; 9, -1, non-numbers, trailing junk and 4294967301 fail with
// KIV_ERR_ROMID_LENGTH. Either way the item is selected and both the file word and the length word
// are taken.
TEST_F(OptionItemsTest, RomIdLengthWordTakesZeroToEight) {
  const struct {
    const char* Word;
    KivStatus Status;
  } cases[] = {
      {"/IDLEN:0", KIV_SUCCESS},
      {"/idlen:8", KIV_SUCCESS},
      {"/IDLEN:9", KIV_ERR_ROMID_LENGTH},
      {"/IDLEN:-1", KIV_ERR_ROMID_LENGTH},
      {"/IDLEN:x", KIV_ERR_ROMID_LENGTH},
      {"/IDLEN:5x", KIV_ERR_ROMID_LENGTH},
      {"/IDLEN:4294967301", KIV_ERR_ROMID_LENGTH},  // 5 once wrapped to 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Word);
    Keyed({{14, "/IDLEN:"}});
    // Cleared each case so a name kept from an earlier success cannot satisfy the check below.
    SetRomFileName(nullptr);
    Words({"rom.bin", c.Word});
    QueueItem item = {.ModuleId = Id_checkromidcnt, .Class = 0x01};
    EXPECT_EQ(kCheckromidcntItem.Parse(&gArgList, &item), c.Status);
    EXPECT_EQ(item.Selected, 1);
    EXPECT_TRUE(Consumed(1));
    EXPECT_TRUE(Consumed(2));
    // The file name is taken only from a usable word.
    EXPECT_STREQ(GetRomFileName(), c.Status == KIV_SUCCESS ? "rom.bin" : nullptr);
  }
  // Outside manufacturing mode there is no word to recognise.
  SetManufacturingMode(0);
  Words({"rom.bin", "/IDLEN:3"});
  QueueItem item = {.ModuleId = Id_checkromidcnt, .Class = 0x01};
  // With manufacturing mode off the parse still succeeds and the word at index 2 stays untaken.
  EXPECT_EQ(kCheckromidcntItem.Parse(&gArgList, &item), KIV_SUCCESS);
  EXPECT_FALSE(Consumed(2));
}

// ---------------------------------------------------------------------------
// "/JBC"

TEST_F(OptionItemsTest, JbcWordSkipsTheAcAndBatteryCheck) {
  QueueItem item = {.ModuleId = Id_JBC, .Class = 0x1D};
  // Queued first because Execute finds the item by this index.
  const u32 index = Queue(&item);

  Words({"/jbc"});
  EXPECT_EQ(kJBCItem.Parse(&gArgList, &item), KIV_ERR_UNKNOWN_COMMAND);  // alone: usage

  Words({"rom.bin", "/JBC"});
  // The parse selects the item and takes the word, but IsJbcSelected changes only in the execute
  // step.
  EXPECT_EQ(kJBCItem.Parse(&gArgList, &item), KIV_SUCCESS);
  EXPECT_EQ(item.Selected, 1);
  EXPECT_TRUE(Consumed(2));
  EXPECT_EQ(IsJbcSelected(), 0);
  EXPECT_EQ(kJBCItem.Execute(&mQueue, index), KIV_SUCCESS);
  EXPECT_EQ(IsJbcSelected(), 1);

  // The class has the all-modes bit: every filter passes it.
  ModeFilter = PassOvtEmmcMode;
  // Cleared so the flag from the earlier execute cannot stand in for this parse.
  SetJbcSelected(0);
  Words({"rom.bin", "/JBC"});
  EXPECT_EQ(kJBCItem.Parse(&gArgList, &item), KIV_SUCCESS);
  EXPECT_TRUE(Consumed(2));
}

// ---------------------------------------------------------------------------
// ROM file without region options

class RomFileNameTest : public OptionItemsTest {
 protected:
  // The filename item, already selected, sits at index 0 ahead of the two main-block items; only
  // the open item is marked as a flash item.
  void SetUp() override {
    OptionItemsTest::SetUp();
    mIndex = Queue(&mFilename);
    Queue(&mMainOpen);
    Queue(&mMainFlash);
  }
  void TearDown() override {
    // The bound pointer refers to a test's local, so it is dropped before the next test could read
    // it.
    BindBootBlockOpenSelected(nullptr);
    OptionItemsTest::TearDown();
  }
  QueueItem mFilename = {.ModuleId = Id_filename, .Selected = 1, .Class = 0x11};
  QueueItem mMainOpen = {.ModuleId = Id_MainBios_Open, .Class = 0x39, .FlashItem = 1};
  QueueItem mMainFlash = {.ModuleId = Id_MainBios_Flash, .Class = 0x39};
  u32 mIndex = 0;
};

TEST_F(RomFileNameTest, WithoutRegionOptionsTheMainBlockIsUpdated) {
  // With nothing bound no region option counts as selected, so the execute step selects both
  // main-block items and IsMainBiosOpenSelected reports the open one.
  EXPECT_EQ(kFilenameItem.Execute(&mQueue, mIndex), KIV_SUCCESS);
  EXPECT_EQ(mMainOpen.Selected, 1);
  EXPECT_EQ(mMainFlash.Selected, 1);
  EXPECT_TRUE(IsMainBiosOpenSelected());
}

TEST_F(RomFileNameTest, ARegionOptionLeavesTheMainBlockAlone) {
  const u8 selected = 1;
  // One bound flag reading 1 is enough to keep both main-block items unselected.
  BindBootBlockOpenSelected(&selected);
  EXPECT_EQ(kFilenameItem.Execute(&mQueue, mIndex), KIV_SUCCESS);
  EXPECT_EQ(mMainOpen.Selected, 0);
  EXPECT_EQ(mMainFlash.Selected, 0);
}

// Sixteen selected region options counted once for each of sixteen selected
// items make 256: a count that wraps to 0 would flash the main block unasked.
TEST_F(RomFileNameTest, ACountOf256RegionOptionsIsNotZero) {
  const u8 selected = 1;
  // Each bind points one region option at the same flag reading 1, giving sixteen selected region
  // options.
  void (*const binds[])(const u8*) = {
      BindBootBlockOpenSelected, BindMainBiosOpenSelected,    BindNvRamOpenSelected,  BindRomHoleFlashSelected,
      BindSECFlashSelected,      BindSECUFlashSelected,       BindNsecxFlashSelected, BindQzrfSelected,
      BindDisplayRomIdSelected,  BindNCBFullOpenSelected,     BindNCBKnOpenSelected,  BindRHFullFlashSelected,
      BindRHLnFlashSelected,     BindDeleteOemActKeySelected, BindQzwrmfSelected,     BindQzrxnrBinSelected,
  };
  for (auto bind : binds) {
    bind(&selected);
  }
  // Fifteen more selected items join the selected filename item to make sixteen selected items;
  // the vector is never resized after queuing, so the stored pointers stay valid.
  std::vector<QueueItem> others(15, QueueItem{.ModuleId = Id_EGM, .Selected = 1});
  for (QueueItem& other : others) {
    Queue(&other);
  }
  EXPECT_EQ(kFilenameItem.Execute(&mQueue, mIndex), KIV_SUCCESS);
  EXPECT_EQ(mMainOpen.Selected, 0);
  EXPECT_EQ(mMainFlash.Selected, 0);
  // Unbound here rather than in TearDown, which unbinds only the boot block.
  for (auto bind : binds) {
    bind(nullptr);
  }
}

// ---------------------------------------------------------------------------
// Top swap

TEST_F(OptionItemsTest, TopSwapMarkIsSeenUpToItsLastOffset) {
  // The cases write a four-byte mark at offsets up to one past kTopSwapLastOffset, so these checks
  // stop the loop before it writes with no buffer or into one shorter than expected.
  ASSERT_NE(gpIntrBuf, nullptr);
  ASSERT_GE(SmiBufferSize, 0x11000u);
  const struct {
    u32 Smi;
    u32 Offset;
    u8 Expected;
  } cases[] = {
      {SMI_ROM_INFO, 0, 1},
      {SMI_ROM_INFO, 4096, 1},
      {SMI_ROM_INFO, kTopSwapLastOffset, 1},
      {SMI_ROM_INFO, kTopSwapLastOffset + 1, 0},
      {SMI_FLASH_READ, 0, 0},  // only the ROM information is looked at
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Offset);
    // Each case starts from a zeroed buffer and top swap off, so only this case's mark can turn it
    // on.
    memset(gpIntrBuf, 0, SmiBufferSize);
    memcpy(gpIntrBuf + c.Offset, "$BTS", 4);
    SetTopSwapMode(0);
    EXPECT_EQ(DetectTopSwap(c.Smi, 0, 0, nullptr, nullptr), KIV_SUCCESS);
    EXPECT_EQ(IsTopSwapMode(), c.Expected);
  }
  // A mark cut by the end of the scan is not one.
  memset(gpIntrBuf, 0, SmiBufferSize);
  memcpy(gpIntrBuf + kTopSwapLastOffset + 1, "$BT", 3);
  SetTopSwapMode(0);
  EXPECT_EQ(DetectTopSwap(SMI_ROM_INFO, 0, 0, nullptr, nullptr), KIV_SUCCESS);
  EXPECT_EQ(IsTopSwapMode(), 0);
}

// The top swap line needs a selected item marked as a flash item in the queue: with the region
// unselected, top swap mode on still prints nothing.
TEST_F(OptionItemsTest, TopSwapLineOnlyForAFlashingRun) {
  QueueItem report = {.ModuleId = Id_SMIINFO_CHK, .Selected = 1, .Class = 0x04};
  QueueItem region = {.ModuleId = Id_MainBios_Open, .Class = 0x39, .FlashItem = 1};
  const u32 index = Queue(&report);
  Queue(&region);
  SetTopSwapMode(1);
  EXPECT_EQ(kSmiInfoChkItem.Execute(&mQueue, index), KIV_SUCCESS);
  EXPECT_EQ(mPlatform.Output, "");
  // Selecting the queued region, not changing the mode, is what brings the line.
  region.Selected = 1;
  EXPECT_EQ(kSmiInfoChkItem.Execute(&mQueue, index), KIV_SUCCESS);
  EXPECT_EQ(mPlatform.Output, " - System Top Swap Mode ............. Enabled\n");
}

// ---------------------------------------------------------------------------
// A quiet run

// Prints in its execute step; the taker also takes every word.
KivStatus Before(QueueItemList*, u32) {
  gPrint("before\n");
  return KIV_SUCCESS;
}
KivStatus After(QueueItemList*, u32) {
  gPrint("after\n");
  return KIV_SUCCESS;
}
// Marks every word after the program name taken, skipping null records, so nothing the run is
// given is left untaken.
KivStatus TakeEveryWord(ArgList* args, QueueItem*) {
  for (u32 i = 1; i < ListCount(args); i++) {
    ArgRecord* record = ElementAt(args, i);
    if (record != nullptr) {
      record->Consumed = 1;
    }
  }
  return KIV_SUCCESS;
}

// The records the two register hooks hand to RegisterQueueItem along with their templates.
constinit QueueItem mBefore = {};
constinit QueueItem mAfter = {};
KivStatus RegisterBefore(QueueItemList* queue) {
  // Module id 1, already selected and with only an execute step, so it prints without any word
  // naming it.
  return RegisterQueueItem(queue, &mBefore, {.ModuleId = 1, .Execute = Before, .Selected = 1});
}
KivStatus RegisterAfter(QueueItemList* queue) {
  // Module id 2 also takes every word in its parse step, so "/jbc", which no registered item
  // names, is not left untaken.
  return RegisterQueueItem(queue, &mAfter, {.ModuleId = 2, .Parse = TakeEveryWord, .Execute = After, .Selected = 1});
}

constexpr PreInitHook kPreInit[] = {InstallCapturePrint, InstallExitReporter};
constexpr PreParseHook kPreParse[] = {PreParseNop};
// The registrations run in table order up to the null entry, so the quiet item sits between Before
// and After in the queue. The names table lists the three non-null hooks in the same order.
constexpr RegisterHook kRegister[] = {RegisterBefore, RegisterquietQueueItem, RegisterAfter, nullptr};
constexpr char kRegisterNames[][kRegisterHookNameSize] = {"RegisterBefore", "RegisterquietQueueItem", "RegisterAfter"};
constexpr KivHookTables kQuietTables = {
    .PreInit = kPreInit,
    .PreParse = kPreParse,
    .Register = kRegister,
    .RegisterNames = kRegisterNames,
};

// With "/Q" only the line queued ahead of the quiet item reaches the output; without it both lines
// and the golden completion text appear, and both runs end with status 0.
TEST(QuietRun, PrintsNothingAfterTheQuietItem) {
  FakePlatform platform;
  FakePlatformScope scope{&platform};
  RunResult result = RunKivMain(kQuietTables, {"/Q", "/jbc"});
  EXPECT_EQ(result.Status, 0);
  // Not even the completion line.
  EXPECT_EQ(platform.Output, "before\n");
  EXPECT_TRUE(IsQuietSelected());

  platform.Output.clear();
  result = RunKivMain(kQuietTables, {"/jbc"});
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(platform.Output, "before\nafter\n" + ReadGoldenFile("process_completed.txt"));
}

// ---------------------------------------------------------------------------
// Engineering words, OEM SMI and power words

// The engineering item and its sub-items parse in queue order; answers the
// sub-items selected, by module id.
std::vector<u32> ParseEngineering(QueueItem* engineering) {
  EXPECT_EQ(kEngineeringItem.Parse(&gArgList, engineering), KIV_SUCCESS);
  std::vector<u32> selected;
  for (u32 id = Id_EGM_S24; id <= Id_EGM_R2x2; id++) {
    QueueItem sub = ItemRecord(id, 0, kEngineeringItems, 0);
    EXPECT_EQ(kEngineeringItems.Parse(&gArgList, &sub), KIV_SUCCESS);
    if (sub.Selected == 1) {
      selected.push_back(id);
    }
  }
  return selected;
}

TEST_F(OptionItemsTest, EngineeringWordsSelectTheirSubItems) {
  Keyed({{6, "/ENG-"}});
  const std::string tooLong = "/ENG-preset:" + std::string(250, '4');
  Words({"file.rom", "/eng-PRESET:4", "/ENG-Sfmdt:5:20", tooLong, "/ENGINE", "/ENG-"});
  QueueItem engineering = ItemRecord(Id_EGM, 0, kEngineeringItem, 0);
  // Because the answer is in id order, SFMDT comes before PRESET whatever order the words had.
  EXPECT_EQ(ParseEngineering(&engineering), (std::vector<u32>{Id_EGM_SFMDT, Id_EGM_PRESET}));
  EXPECT_EQ(engineering.Selected, 1);
  // The words of the opening word are taken; a rest too long for the value,
  // another word that shares a prefix, and the bare opening word are not.
  EXPECT_TRUE(Consumed(2));
  EXPECT_TRUE(Consumed(3));
  EXPECT_FALSE(Consumed(4));
  EXPECT_FALSE(Consumed(5));
  EXPECT_FALSE(Consumed(6));

  // Outside manufacturing mode the word is no one's.
  SetManufacturingMode(0);
  Words({"file.rom", "/ENG-preset:4"});
  // The same record is parsed again and its Selected drops back to 0, so the parse clears it when
  // no word is found.
  EXPECT_TRUE(ParseEngineering(&engineering).empty());
  EXPECT_EQ(engineering.Selected, 0);
  EXPECT_FALSE(Consumed(2));
}

// The "2x2" row is taken but never selects its item; registering the item
// lets the runtime regions be flashed again, until the platform's mode,
// looked at after the registration, says otherwise.
TEST_F(OptionItemsTest, TwoByTwoItemClearsTheRuntimeMarkWhenItRegisters) {
  Keyed({{6, "/ENG-"}});
  Words({"file.rom", "/ENG-2x2"});
  QueueItem engineering = ItemRecord(Id_EGM, 0, kEngineeringItem, 0);
  EXPECT_TRUE(ParseEngineering(&engineering).empty());
  EXPECT_EQ(engineering.Selected, 1);
  EXPECT_TRUE(Consumed(2));

  // Set before registering, so the check after it shows the registration itself cleared the mark.
  SetRuntimeFlashUnavailable(1);
  ASSERT_EQ(RegisterEGM_R2x2_QueueItem(&mQueue), KIV_SUCCESS);
  EXPECT_EQ(IsRuntimeFlashUnavailable(), 0);
  ASSERT_EQ(ListCount(&mQueue), 1u);
  QueueItem* item = *ListGetAt(&mQueue, 0);
  EXPECT_EQ(item->ModuleId, static_cast<u32>(Id_EGM_R2x2));
  EXPECT_EQ(item->Parse(&gArgList, item), KIV_SUCCESS);
  EXPECT_EQ(item->Selected, 0);
}

TEST_F(OptionItemsTest, HiddenEngineeringWordAloneMarksTheItemExclusive) {
  Keyed({{6, "/ENG-"}});
  // Each word is parsed and then the engineering item executed; only "/ENG-vumzo" ends with
  // Exclusive set. ListClear after each word puts the next record back at index 0.
  for (const char* word : {"/ENG-vumzo", "/ENG-er"}) {
    SCOPED_TRACE(word);
    Words({"file.rom", word});
    QueueItem engineering = ItemRecord(Id_EGM, 0, kEngineeringItem, 0);
    (void)ParseEngineering(&engineering);
    const u32 at = Queue(&engineering);
    EXPECT_EQ(kEngineeringItem.Execute(&mQueue, at), KIV_SUCCESS);
    EXPECT_EQ(engineering.Exclusive, strcmp(word, "/ENG-vumzo") == 0 ? 1 : 0);
    ListClear(&mQueue);
  }
}

// Values are hexadecimal in either case and add across words: 0x1F plus 0x3 is 0x22. Only the low
// byte is raised, so 0x1B2 gives 0xB2. A non-hex digit is an error, the bare word succeeds without
// selecting, and a firmware row under key 15 replaces the OEMSMI word, so "/OEMSMI:5" adds
// nothing.
TEST_F(OptionItemsTest, OemSmiWordsAddUpToTheSmiRaised) {
  const struct {
    const char* Name;
    std::vector<KeyedRow> Keyed;  // empty: outside manufacturing mode
    std::vector<std::string> Words;
    KivStatus Status;
    int Smi;  // -1: the item stays unselected
  } cases[] = {
      {"one value", {}, {"/OEMSMI:5a"}, KIV_SUCCESS, 0x5A},
      {"two values add", {}, {"/oemsmi:1F", "/OEMSMI:3"}, KIV_SUCCESS, 0x22},
      {"the low byte", {}, {"/OEMSMI:1B2"}, KIV_SUCCESS, 0xB2},
      {"not hexadecimal", {}, {"/OEMSMI:5G"}, KIV_ERR_OEM_SMI_VALUE, -1},
      {"the bare word", {}, {"/OEMSMI:"}, KIV_SUCCESS, -1},
      {"renamed by the firmware", {{15, "/XSMI:"}}, {"/xsmi:7", "/OEMSMI:5"}, KIV_SUCCESS, 0x07},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Turned off at the start of each case so a table loaded for one case cannot rename the word
    // in the next; Keyed turns it on only where a case has rows.
    SetManufacturingMode(0);
    if (!c.Keyed.empty()) {
      Keyed(c.Keyed);
    }
    std::vector<std::string> words = {"file.rom"};
    words.insert(words.end(), c.Words.begin(), c.Words.end());
    Words(words);
    QueueItem item = ItemRecord(Id_OEMSMI, 0x04, kOemSmiItem, 0);
    EXPECT_EQ(kOemSmiItem.Parse(&gArgList, &item), c.Status);
    EXPECT_EQ(item.Selected, c.Smi >= 0 ? 1 : 0);
    if (c.Smi < 0) {
      continue;
    }
    mPlatform.SmiValues.clear();
    const u32 at = Queue(&item);
    EXPECT_EQ(kOemSmiItem.Execute(&mQueue, at), KIV_SUCCESS);
    // One SMI is raised carrying the summed value, not one per word.
    EXPECT_EQ(mPlatform.SmiValues, std::vector<u8>{static_cast<u8>(c.Smi)});
    ListClear(&mQueue);
  }
}

TEST_F(OptionItemsTest, PowerWordsNeedAFileAndGiveWayToACapsule) {
  // Alone the reboot word is an unknown command; after a file it is taken, but with a capsule
  // bound as selected the item stays unselected and the reboot bit is set in the Jept set instead.
  QueueItem reboot = ItemRecord(Id_REBOOT, 0x11, kPowerItems, 0);
  Words({"/reboot"});
  EXPECT_EQ(kPowerItems.Parse(&gArgList, &reboot), KIV_ERR_UNKNOWN_COMMAND);

  // Cleared first so the bit checked below can come only from this parse.
  ClearJeptSet();
  u8 capsule = 1;
  BindSecFlashCapsuleSelected(&capsule);
  Words({"file.rom", "/REBOOT"});
  EXPECT_EQ(kPowerItems.Parse(&gArgList, &reboot), KIV_SUCCESS);
  EXPECT_EQ(reboot.Selected, 0);
  EXPECT_TRUE(Consumed(2));
  EXPECT_NE(GetJeptSet().Commands & HXPR_JEPT_REBOOT, 0u);
  // The capsule flag is a local, so it is unbound before the test ends.
  BindSecFlashCapsuleSelected(nullptr);
}

}  // namespace
