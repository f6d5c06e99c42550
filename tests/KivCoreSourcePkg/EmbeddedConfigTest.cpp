// The embedded configuration: the built-in command line merged into the
// words, the version text, the built-in ROM image, and "@DIS" switching
// items off through the keyword table.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "ArgList.h"
#include "ContainerWriter.h"
#include "EmbeddedConfig.h"
#include "FakePlatform.h"
#include "ModuleIds.h"
#include "ResourceContainer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Words = std::vector<std::string>;

class EmbeddedConfigTest : public ::testing::Test {
 protected:
  void Pack(const std::vector<PackItem>& items) {
    image_ = AppendContainer(Bytes(64, 0), items);
    ASSERT_EQ(ParseResourceContainer(image_.data(), static_cast<u32>(image_.size())), KIV_SUCCESS);
  }

  // gArgList with the program name and the words; the core reset frees it.
  void SetWords(const Words& words) {
    words_.assign(1, "prog");
    words_.insert(words_.end(), words.begin(), words.end());
    argv_.clear();
    for (std::string& word : words_) {
      argv_.push_back(word.data());
    }
    BuildArgList(&gArgList, static_cast<int>(argv_.size()), argv_.data());
  }

  Words ListWords() {
    Words words;
    for (u32 i = 1; i < ListCount(&gArgList); i++) {
      words.push_back((*ListGetAt(&gArgList, i))->Argv);
    }
    return words;
  }

  FakePlatform platform_;
  FakePlatformScope scope_{&platform_};
  Bytes image_;
  Words words_;
  std::vector<char*> argv_;
};

TEST_F(EmbeddedConfigTest, BuiltInCommandLineJoinsTheWords) {
  struct Case {
    const char* Name;
    const char* Cmd;
    Words Given;
    Words Expected;
  };
  const Case cases[] = {
      {"options first: the file goes in front", "rom.bin /b", {"/q", "/jbc"}, {"rom.bin", "/q", "/jbc", "/b"}},
      {"a file first: appended after it", "rom.bin /b", {"my.bin"}, {"my.bin", "rom.bin", "/b"}},
      {"a single option: appended", "rom.bin /b", {"/q"}, {"/q", "rom.bin", "/b"}},
      {"a word already given is not added twice", "/q /b", {"my.bin", "/q"}, {"my.bin", "/q", "/b"}},
      {"another case is another word", "/Q", {"my.bin", "/q"}, {"my.bin", "/q", "/Q"}},
      {"two blanks make an empty word placed like a file", "/b  /n", {"/q", "/jbc"},
       {"", "/q", "/jbc", "/b", "/n"}},
      {"file words each go to the front", "a.bin b.bin", {"/q", "/jbc"}, {"b.bin", "a.bin", "/q", "/jbc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetCoreState();
    Pack({PlainItem("@CMD", std::string(c.Cmd))});
    SetWords(c.Given);
    MergeEmbeddedCommandLine(&gArgList);
    EXPECT_EQ(ListWords(), c.Expected);
    size_t merged = 0;
    for (u32 i = 1; i < ListCount(&gArgList); i++) {
      merged += (*ListGetAt(&gArgList, i))->Origin == ARG_ORIGIN_EMBEDDED ? 1 : 0;
    }
    EXPECT_EQ(merged, c.Expected.size() - c.Given.size());
  }
}

TEST_F(EmbeddedConfigTest, BuiltInRomNamesItselfBeforeAnOption) {
  Pack({PlainItem("@CMD", std::string("/b")), PlainItem("@ROM", Bytes(300, 0xAA))});
  u8* image = nullptr;
  u32 length = 0;
  GetEmbeddedRomImage(&image, &length);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(Bytes(image, image + length), Bytes(300, 0xAA));
  MemFree(image);
  EXPECT_EQ(gBuiltInRomFlag, 1);

  SetWords({"/q"});
  MergeEmbeddedCommandLine(&gArgList);
  EXPECT_EQ(ListWords(), Words({"KZPIMG", "/q", "/b"}));
}

TEST_F(EmbeddedConfigTest, WithoutItemsNothingChanges) {
  Pack({});
  SetWords({"/q"});
  EXPECT_FALSE(LoadEmbeddedCommandLine());
  EXPECT_FALSE(HasEmbeddedRom());
  MergeEmbeddedCommandLine(&gArgList);
  EXPECT_EQ(ListWords(), Words({"/q"}));
  EXPECT_EQ(GetEmbeddedVersionText(), nullptr);

  InstallEmbeddedConfigHooks();
  const char* version = nullptr;
  u8* image = nullptr;
  u32 length = 0;
  ApplyEmbeddedConfiguration(&gArgList, &version, &image, &length);
  EXPECT_STREQ(version, "");
  EXPECT_STREQ(GetEmbeddedVersionText(), "");
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(gBuiltInRomFlag, 0);
}

TEST_F(EmbeddedConfigTest, CommandLineLongerThanItsBufferIsRefusedWhole) {
  Pack({PlainItem("@CMD", std::string(254, 'a'))});
  EXPECT_TRUE(LoadEmbeddedCommandLine());
  Pack({PlainItem("@CMD", std::string(255, 'a'))});
  EXPECT_FALSE(LoadEmbeddedCommandLine());
}

TEST_F(EmbeddedConfigTest, VersionTextIsHandedOutAndCutToItsBuffer) {
  InstallEmbeddedConfigHooks();
  const char* version = nullptr;
  u8* image = nullptr;
  u32 length = 0;
  Pack({PlainItem("@VER", std::string("Z1.0"))});
  ApplyEmbeddedConfiguration(&gArgList, &version, &image, &length);
  EXPECT_STREQ(version, "Z1.0");
  EXPECT_EQ(GetEmbeddedVersionText(), version);

  Pack({PlainItem("@VER", std::string(300, 'v'))});
  ApplyEmbeddedConfiguration(&gArgList, &version, &image, &length);
  EXPECT_EQ(std::string(version), std::string(255, 'v'));
}

TEST_F(EmbeddedConfigTest, ApplyMergesOnlyWithABuiltInRom) {
  InstallEmbeddedConfigHooks();
  const char* version = nullptr;
  u8* image = nullptr;
  u32 length = 0;
  Pack({PlainItem("@CMD", std::string("/b"))});
  SetWords({"my.bin"});
  ApplyEmbeddedConfiguration(&gArgList, &version, &image, &length);
  EXPECT_EQ(ListWords(), Words({"my.bin"}));

  Pack({PlainItem("@CMD", std::string("/b")), PlainItem("@ROM", Bytes(16, 1))});
  ApplyEmbeddedConfiguration(&gArgList, &version, &image, &length);
  EXPECT_EQ(ListWords(), Words({"my.bin", "/b"}));
  ASSERT_NE(image, nullptr);
  MemFree(image);
}

// "@DIS": u16 row count at 2, rows of 290 bytes from 16: enable, flags, name.
struct DisRow {
  uint8_t Enable;
  uint8_t Flags;
  const char* Name;
};

Bytes DisabledItem(const std::vector<DisRow>& rows, uint16_t count) {
  Bytes item(16 + rows.size() * 290, 0);
  item.at(2) = static_cast<uint8_t>(count);
  item.at(3) = static_cast<uint8_t>(count >> 8);
  for (size_t i = 0; i < rows.size(); i++) {
    uint8_t* row = item.data() + 16 + i * 290;
    row[0] = rows[i].Enable;
    row[1] = rows[i].Flags;
    memcpy(row + 2, rows[i].Name, strlen(rows[i].Name));
  }
  return item;
}

int ParseStub(ArgList*, QueueItem*) { return 0; }
int ExecuteStub(QueueItemList*, u32) { return 0; }
void UsageStub(int, u32) {}

// QueueItem is packed: its callbacks are compared as values (unary +).
class DisabledOptionsTest : public EmbeddedConfigTest {
 protected:
  void SetUp() override {
    const u32 ids[] = {Id_NCB_Open_File, Id_NCB_Kn_Open_File, Id_BootBlock_Open, Id_MainBios_Open};
    const char* keywords[] = {"/K", "/K", "/B", "/P"};
    ListInit(&queue_);
    for (u32 i = 0; i < 4; i++) {
      items_[i] = {.ModuleId = ids[i], .Parse = ParseStub, .Execute = ExecuteStub, .Usage = UsageStub};
      ASSERT_TRUE(ListPushBack(&queue_, &items_[i]));
      RegisterOptionKeyword(static_cast<i32>(ids[i]), keywords[i]);
    }
  }
  void TearDown() override { ListClear(&queue_); }

  QueueItemList queue_;
  QueueItem items_[4] = {};
};

TEST_F(DisabledOptionsTest, KeywordsAreStoredLowerCase) {
  const OptionKeywordRow* row = GetOptionKeywordRow(Id_MainBios_Open);
  EXPECT_STREQ(row->Keyword, "/p");
  EXPECT_EQ(row->State, OPTION_STATE_NORMAL);
  EXPECT_EQ(row->Id, static_cast<i32>(Id_MainBios_Open));
  RegisterOptionKeyword(5, nullptr);
  EXPECT_STREQ(GetOptionKeywordRow(5)->Keyword, "");
}

TEST_F(DisabledOptionsTest, DisabledKRemovesBothBlockItemsAndHiddenKeepsTheirWork) {
  Pack({PlainItem("@DIS", DisabledItem({{1, 1, "programall"}, {0, 0, "K"}, {1, 0, "p"}, {1, 2, "b"}}, 4))});
  ApplyDisabledOptions(&queue_);
  for (int i : {0, 1}) {
    EXPECT_EQ(+items_[i].Parse, nullptr);
    EXPECT_EQ(+items_[i].Execute, nullptr);
    EXPECT_EQ(+items_[i].Usage, nullptr);
  }
  EXPECT_EQ(+items_[2].Parse, ParseStub);  // "b" kept (flag bit 1)
  EXPECT_EQ(+items_[2].Usage, UsageStub);
  EXPECT_EQ(+items_[3].Parse, ParseStub);  // "p" hidden
  EXPECT_EQ(+items_[3].Execute, ExecuteStub);
  EXPECT_EQ(+items_[3].Usage, nullptr);
  EXPECT_EQ(GetOptionKeywordRow(Id_BootBlock_Open)->State, OPTION_STATE_KEPT);
}

TEST_F(DisabledOptionsTest, ProgramAllRowAndRowsPastTheItemHaveNoEffect) {
  // A "programall" row, and a count that claims rows the item lacks.
  Pack({PlainItem("@DIS", DisabledItem({{0, 0, "programallk"}}, 500))});
  ApplyDisabledOptions(&queue_);
  for (const QueueItem& item : items_) {
    EXPECT_EQ(+item.Parse, ParseStub);
    EXPECT_EQ(+item.Usage, UsageStub);
  }
}

TEST_F(DisabledOptionsTest, WithoutDisItemTheRegistrationHolds) {
  Pack({});
  ApplyDisabledOptions(&queue_);
  for (const QueueItem& item : items_) {
    EXPECT_EQ(+item.Parse, ParseStub);
  }
}

}  // namespace
