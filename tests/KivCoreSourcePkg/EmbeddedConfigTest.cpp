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
#include "TestFiles.h"

namespace KIV_TEST_FILE {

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
      {"two blanks make an empty word placed like a file", "/b  /n", {"/q", "/jbc"}, {"", "/q", "/jbc", "/b", "/n"}},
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

// Once the image is fetched its pseudo file name goes in front of a typed
// option, whether or not a built-in command line comes with it.
TEST_F(EmbeddedConfigTest, BuiltInRomNamesItselfBeforeAnOption) {
  struct Case {
    const char* Name;
    std::vector<PackItem> Items;
    bool Fetch;
    Words Given;
    Words Expected;
  };
  const PackItem rom = PlainItem("@ROM", Bytes(300, 0xAA));
  const PackItem cmd = PlainItem("@CMD", std::string("/b"));
  const Case cases[] = {
      {"with a built-in command line", {cmd, rom}, true, {"/q"}, {"KZPIMG", "/q", "/b"}},
      {"without a built-in command line", {rom}, true, {"/q"}, {"KZPIMG", "/q"}},
      {"a typed file keeps its place", {rom}, true, {"my.bin", "/q"}, {"my.bin", "/q"}},
      {"the image not fetched", {rom}, false, {"/q"}, {"/q"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetCoreState();
    Pack(c.Items);
    if (c.Fetch) {
      u8* image = nullptr;
      u32 length = 0;
      GetEmbeddedRomImage(&image, &length);
      ASSERT_NE(image, nullptr);
      EXPECT_EQ(Bytes(image, image + length), Bytes(300, 0xAA));
      EXPECT_EQ(gBuiltInRomFlag, 1);
    }
    SetWords(c.Given);
    MergeEmbeddedCommandLine(&gArgList);
    EXPECT_EQ(ListWords(), c.Expected);
  }
}

// The image is learnt from its item header and handed out as the container
// holds it: a plain image is not copied, a compressed one unpacked once.
TEST_F(EmbeddedConfigTest, BuiltInRomIsNeitherUnpackedToBeFoundNorCopied) {
  Pack({PlainItem("@ROM", Bytes(300, 0xAA))});
  EXPECT_TRUE(HasEmbeddedRom());
  u8* image = nullptr;
  u32 length = 0;
  GetEmbeddedRomImage(&image, &length);
  EXPECT_EQ(length, 300u);
  EXPECT_TRUE(image >= image_.data() && image + length <= image_.data() + image_.size());

  PackItem compressed;
  const std::string stream = ReadFileText(std::string(KIV_FIXTURE_DIR) + "/efi-compress/window-8k.efi");
  ASSERT_TRUE(CompressedItemFromStandardStream("@ROM", Bytes(stream.begin(), stream.end()), &compressed));
  Pack({compressed});
  u8* first = nullptr;
  u8* second = nullptr;
  GetEmbeddedRomImage(&first, &length);
  GetEmbeddedRomImage(&second, &length);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(length, compressed.UnpackedSize);

  // A stream that will not unpack still counts as present; fetching it
  // fails and leaves the run without a built-in image.
  compressed.UnpackedSize += 1;
  ResetCoreState();
  Pack({compressed});
  EXPECT_TRUE(HasEmbeddedRom());
  image = nullptr;
  GetEmbeddedRomImage(&image, &length);
  EXPECT_EQ(image, nullptr);
  EXPECT_EQ(gBuiltInRomFlag, 0);

  Pack({PlainItem("@ROM", Bytes())});
  EXPECT_FALSE(HasEmbeddedRom());
}

TEST_F(EmbeddedConfigTest, WithoutItemsNothingChanges) {
  Pack({});
  SetWords({"/q"});
  bool present = true;
  EXPECT_EQ(LoadEmbeddedCommandLine(&present), KIV_SUCCESS);
  EXPECT_FALSE(present);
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

// A writer that stores the text with its terminator gets its words; what
// lies behind a zero was never part of the text and never runs.
TEST_F(EmbeddedConfigTest, CommandLineEndsAtItsFirstZero) {
  const struct {
    const char* Name;
    std::string Cmd;
    Words Expected;
  } cases[] = {
      {"stored with its terminator", std::string("rom.bin /b\0", 11), {"rom.bin", "/q", "/jbc", "/b"}},
      {"words behind the zero", std::string("rom.bin /b\0/n other.bin /e", 26), {"rom.bin", "/q", "/jbc", "/b"}},
      // As an empty command line: one empty word, placed like a file name.
      {"nothing before the zero", std::string("\0/n /e", 6), {"", "/q", "/jbc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ResetCoreState();
    Pack({PlainItem("@CMD", c.Cmd)});
    SetWords({"/q", "/jbc"});
    MergeEmbeddedCommandLine(&gArgList);
    EXPECT_EQ(ListWords(), c.Expected);
  }
}

// A line that does not fit is neither cut nor dropped: the run that would
// otherwise take other words (the default ones) is refused.
TEST_F(EmbeddedConfigTest, CommandLineLongerThanItsBufferIsRefusedWhole) {
  bool present = false;
  Pack({PlainItem("@CMD", std::string(254, 'a'))});
  EXPECT_EQ(LoadEmbeddedCommandLine(&present), KIV_SUCCESS);
  EXPECT_TRUE(present);
  Pack({PlainItem("@CMD", std::string(255, 'a'))});
  EXPECT_EQ(LoadEmbeddedCommandLine(&present), KIV_ERR_FILE_READ);
  EXPECT_FALSE(present);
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

KivStatus ParseStub(ArgList*, QueueItem*) { return KIV_SUCCESS; }
KivStatus ExecuteStub(QueueItemList*, u32) { return KIV_SUCCESS; }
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
