// The embedded configuration from a container the packer's writer appends:
// the "@CMD" split and merge, the "@DIS" rows, "@VER" and "@ROM".
//
// Input: a flag byte (bit 0 Tallow mode; bit 1 the configuration item's way
// in, ApplyEmbeddedConfiguration, instead of the bare merge; bits 2-5 the
// items "@ROM", "@CMD", "@DIS" and "@VER" are present), the u8-sized
// command-line words (newline-separated), the u16-sized "@CMD" text, the
// u16-sized "@VER" text, the u8-sized "@ROM" image, then "@DIS": its u16
// stated row count, a u8 row count, rows of (enable, flags, u8-sized name),
// and the rest as bytes appended to the rows.
//
// The merge keeps every typed word in its order and adds words of "@CMD"
// only (each "/" word once in the list); a "@CMD" longer than the command
// line kept ends the run instead, and packer refuses to write it; with a
// built-in image the first argument is a file name. What "@DIS" does depends only on the named rows
// within its count: not on the bytes of a row past its name, not on the
// case of a name, not on a "programall" row, and an item it does not name
// keeps its callbacks. "@VER" and "@ROM" come back as they were packed.
#include <ctype.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ArgList.h"
#include "CommandLineCheck.h"
#include "ContainerWriter.h"
#include "EmbeddedConfig.h"
#include "FuzzSupport.h"
#include "OptionState.h"
#include "ResourceContainer.h"

namespace {

constexpr u32 kMaxWords = 8;

// Some of the keyword rows the items register, the two non-critical-block
// items sharing theirs.
struct Keyword {
  i32 Id;
  const char* Text;
};
constexpr Keyword kKeywords[] = {{13, "/b"},       {27, "/p"},   {29, "/k"},    {31, "/k"}, {33, "/n"},
                                 {43, "/capsule"}, {64, "/oad"}, {77, "/ecx:"}, {79, "/a"}, {81, "/q"}};
// Items of the queue: those with keywords and two without.
constexpr u32 kItemIds[] = {13, 27, 29, 31, 33, 43, 64, 77, 79, 81, 1, 50};

KivStatus ItemParse(ArgList*, QueueItem*) { return KIV_SUCCESS; }
KivStatus ItemExecute(QueueItemList*, u32) { return KIV_SUCCESS; }
void ItemUsage(int, u32) {}

struct DisRow {
  u8 Enable;
  u8 Flags;
  std::string Name;
};

struct DisItem {
  u16 Stated;
  std::vector<DisRow> Rows;
  std::vector<u8> Tail;

  // The item's bytes; filler goes into each row past its name.
  std::vector<u8> Bytes(u8 filler) const {
    std::vector<u8> bytes(kDisabledRowsOffset, 0);
    bytes[kDisabledCountOffset] = static_cast<u8>(Stated);
    bytes[kDisabledCountOffset + 1] = static_cast<u8>(Stated >> 8);
    for (const DisRow& row : Rows) {
      std::vector<u8> raw(kDisabledRowSize, filler);
      raw[0] = row.Enable;
      raw[1] = row.Flags;
      memset(&raw[kDisabledNameOffset], 0, kDisabledNameSize);
      memcpy(&raw[kDisabledNameOffset], row.Name.data(), std::min<size_t>(row.Name.size(), kDisabledNameSize));
      bytes.insert(bytes.end(), raw.begin(), raw.end());
    }
    bytes.insert(bytes.end(), Tail.begin(), Tail.end());
    return bytes;
  }
};

struct Configuration {
  bool Tallow;
  bool ThroughItem;
  std::vector<std::string> Words;
  bool HasRom, HasCmd, HasDis, HasVer;
  std::vector<u8> Cmd, Ver, Rom;
  DisItem Dis;
};

bool Contains(const std::vector<u8>& bytes, const std::string& text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// The container of the configuration, appended to a small program. The
// image must outlive the run: the registered items point into it.
bool Load(const Configuration& c, const std::vector<u8>& dis, std::vector<u8>* image) {
  std::vector<PackItem> items;
  if (c.HasRom) items.push_back(PlainItem("@ROM", c.Rom));
  if (c.HasCmd) items.push_back(PlainItem("@CMD", c.Cmd));
  if (c.HasDis) items.push_back(PlainItem("@DIS", dis));
  if (c.HasVer) items.push_back(PlainItem("@VER", c.Ver));
  for (const PackItem& item : items) {
    // Item data that holds the container tag could pass for a container of
    // its own; the reader's target covers that.
    if (Contains(item.Data, "@WQT")) {
      return false;
    }
  }
  *image = AppendContainer(std::vector<u8>(32, 0x90), items);
  Check(ParseResourceContainer(image->data(), static_cast<u32>(image->size())) == KIV_SUCCESS);
  return true;
}

// ---------------------------------------------------------------------------
// "@DIS"

struct Callbacks {
  bool Parse, Execute, Usage;
  bool operator==(const Callbacks&) const = default;
};

std::vector<Callbacks> ApplyDis(const Configuration& c, const std::vector<u8>& dis) {
  std::vector<u8> image;
  std::vector<Callbacks> result;
  const OsServiceTable* services = gOsServices;
  StartFuzzRun(services);
  if (!Load(c, dis, &image)) {
    EndFuzzRun();
    return result;
  }
  for (const Keyword& keyword : kKeywords) {
    RegisterOptionKeyword(keyword.Id, keyword.Text);
  }
  QueueItem items[KIV_ARRAY_COUNT(kItemIds)] = {};
  QueueItemList queue;
  for (u32 i = 0; i < KIV_ARRAY_COUNT(kItemIds); i++) {
    items[i] = {.ModuleId = kItemIds[i], .Parse = ItemParse, .Execute = ItemExecute, .Usage = ItemUsage};
    Check(ListPushBack(&queue, &items[i]));
  }
  ApplyDisabledOptions(&queue);
  for (const QueueItem& item : items) {
    // Callbacks are only ever taken away.
    Check(item.Parse == nullptr || item.Parse == ItemParse);
    Check(item.Execute == nullptr || item.Execute == ItemExecute);
    Check(item.Usage == nullptr || item.Usage == ItemUsage);
    result.push_back({item.Parse != nullptr, item.Execute != nullptr, item.Usage != nullptr});
  }
  ListClear(&queue);
  EndFuzzRun();
  return result;
}

std::string LowerName(const std::string& name) {
  std::string lower = std::string(name.substr(0, kDisabledNameSize).c_str());
  for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  return lower;
}

// A variant whose container could not be made (its names hold the
// container's tag) says nothing.
void CheckSame(const std::vector<Callbacks>& variant, const std::vector<Callbacks>& base) {
  Check(variant.empty() || variant == base);
}

void CheckDisabledOptions(const Configuration& c) {
  const std::vector<Callbacks> base = ApplyDis(c, c.Dis.Bytes(0x00));
  if (base.empty()) {
    return;
  }
  // Nothing past a row's name counts.
  CheckSame(ApplyDis(c, c.Dis.Bytes(0xA7)), base);

  // Nor the case of the names.
  Configuration upper = c;
  for (DisRow& row : upper.Dis.Rows) {
    for (char& ch : row.Name) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  }
  CheckSame(ApplyDis(upper, upper.Dis.Bytes(0x00)), base);

  // Nor a "programall" row in front.
  if (c.Dis.Stated < 0xFFFF) {
    Configuration all = c;
    all.Dis.Stated++;
    all.Dis.Rows.insert(all.Dis.Rows.begin(), {0, 0, "ProgramAll"});
    CheckSame(ApplyDis(all, all.Dis.Bytes(0x00)), base);
  }

  if (!c.Dis.Tail.empty()) {
    return;
  }
  // Nor rows past the stated count.
  if (c.Dis.Rows.size() >= c.Dis.Stated) {
    Configuration more = c;
    more.Dis.Rows.push_back({0, 0, "p"});
    more.Dis.Rows.push_back({0, 0, "k"});
    CheckSame(ApplyDis(more, more.Dis.Bytes(0x00)), base);
  }

  // An item no counted row names keeps every callback.
  for (u32 i = 0; i < KIV_ARRAY_COUNT(kItemIds); i++) {
    const char* keyword = nullptr;
    for (const Keyword& k : kKeywords) {
      if (static_cast<u32>(k.Id) == kItemIds[i]) keyword = k.Text + 1;
    }
    bool named = false;
    for (size_t r = 0; r < c.Dis.Rows.size() && r < c.Dis.Stated && keyword != nullptr; r++) {
      named = named || LowerName(c.Dis.Rows[r].Name) == keyword;
    }
    if (!named || !c.HasDis) {
      Check(base[i] == (Callbacks{true, true, true}));
    }
  }
}

// ---------------------------------------------------------------------------
// "@CMD", "@VER" and "@ROM"

// The words "@CMD" holds: its text up to a zero, a blank ending each word
// (so an empty text is one empty word).
std::vector<std::string> CommandWords(const std::vector<u8>& cmd) {
  std::vector<std::string> words;
  if (cmd.size() > kMaxCommandLineLength) {
    return words;  // too long to run as its writer meant
  }
  const std::string text = std::string(cmd.begin(), cmd.end()).c_str();
  std::string word;
  for (const char ch : text + " ") {
    if (ch == ' ') {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(ch);
    }
  }
  return words;
}

struct MergeRun {
  const Configuration* Config;
  const char* Version;
  u8* Rom;
  u32 RomLength;
};

void RunMerge(void* context) {
  MergeRun& run = *static_cast<MergeRun*>(context);
  if (run.Config->ThroughItem) {
    InstallEmbeddedConfigHooks();
    ApplyEmbeddedConfiguration(&gArgList, &run.Version, &run.Rom, &run.RomLength);
  } else {
    MergeEmbeddedCommandLine(&gArgList);
  }
}

void CheckMerge(const Configuration& c) {
  std::vector<u8> image;
  const OsServiceTable* services = gOsServices;
  StartFuzzRun(services);
  SetTallowMode(c.Tallow ? 1 : 0);
  if (!Load(c, c.Dis.Bytes(0), &image)) {
    EndFuzzRun();
    return;
  }
  std::vector<std::string> storage = {"MovraneLnx64"};
  storage.insert(storage.end(), c.Words.begin(), c.Words.end());
  std::vector<char*> argv;
  for (std::string& word : storage) argv.push_back(word.data());
  BuildArgList(&gArgList, static_cast<int>(argv.size()), argv.data());
  std::vector<ArgRecord*> typed;
  for (u32 i = 0; i < ListCount(&gArgList); i++) typed.push_back(*ListGetAt(&gArgList, i));

  u8 romSentinel = 0;
  MergeRun run = {&c, nullptr, &romSentinel, 0xDEADBEEF};
  const bool returned = RunUntilExit(RunMerge, &run);

  // Did the merge run at all?
  const bool romFetched = c.ThroughItem && c.HasRom && !c.Rom.empty();
  const u32 limit = c.Tallow ? 6 : 7;
  const bool merged = !c.ThroughItem || (romFetched && typed.size() < limit);
  // A built-in line that does not fit is not taken in part: the run ends.
  const bool tooLong = merged && c.HasCmd && c.Cmd.size() > kMaxCommandLineLength;
  Check(returned == !tooLong);
  // packer refuses exactly the lines the program would refuse for their
  // length: one it writes is run.
  if (merged && c.HasCmd) {
    Check(tooLong == !CommandLineLengthFault(c.Cmd.size()).empty());
    Check(!tooLong || !CommandLineFault(c.Cmd).empty());
  }
  if (tooLong) {
    Check(gStatus == KIV_ERR_FILE_READ);
    EndFuzzRun();
    return;
  }
  const std::vector<std::string> cmdWords = merged && c.HasCmd ? CommandWords(c.Cmd) : std::vector<std::string>{};
  // A line packer writes gives no empty word, which every run would refuse.
  if (merged && c.HasCmd && CommandLineFault(c.Cmd).empty()) {
    Check(std::find(cmdWords.begin(), cmdWords.end(), std::string()) == cmdWords.end());
  }

  // Typed words stay, in their order; the rest are "@CMD" words and the
  // built-in image's name.
  std::vector<std::string> added;
  std::vector<std::string> all;
  size_t next = 0;
  for (u32 i = 0; i < ListCount(&gArgList); i++) {
    const ArgRecord* record = *ListGetAt(&gArgList, i);
    all.push_back(record->Argv);
    if (next < typed.size() && record == typed[next]) {
      next++;
      continue;
    }
    Check(record->Origin == ARG_ORIGIN_EMBEDDED && record->Consumed == 0);
    added.push_back(record->Argv);
  }
  Check(next == typed.size());
  std::vector<std::string> pool = cmdWords;
  if (gBuiltInRomFlag != 0) pool.push_back(kEmbeddedRomFileName);
  for (const std::string& word : added) {
    const auto found = std::find(pool.begin(), pool.end(), word);
    Check(found != pool.end());
    pool.erase(found);
  }
  // Every "/" word of "@CMD" is in the list, and one that was added is
  // there once.
  for (const std::string& word : cmdWords) {
    if (!word.empty() && word[0] == '/') {
      Check(std::count(all.begin(), all.end(), word) >= 1);
    }
  }
  for (const std::string& word : added) {
    if (!word.empty() && word[0] == '/') {
      Check(std::count(all.begin(), all.end(), word) == 1);
    }
  }
  // With a built-in image the first argument names a file.
  if (gBuiltInRomFlag != 0 && !cmdWords.empty() && all.size() > 1) {
    Check(all[1].empty() || all[1][0] != '/');
  }

  if (c.ThroughItem) {
    const std::string version =
        c.HasVer ? std::string(c.Ver.begin(), c.Ver.end()).substr(0, kTextBufferSize - 1).c_str() : "";
    Check(run.Version != nullptr && version == run.Version && GetEmbeddedVersionText() == run.Version);
    if (romFetched) {
      // The image is the container's own, kept for the run: not the caller's
      // to free.
      Check(gBuiltInRomFlag == 1 && run.RomLength == c.Rom.size() && memcmp(run.Rom, c.Rom.data(), c.Rom.size()) == 0);
    } else {
      Check(gBuiltInRomFlag == 0 && run.Rom == &romSentinel && run.RomLength == 0xDEADBEEF);
    }
  }
  EndFuzzRun();
}

std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  if (text.empty()) {
    return words;
  }
  std::string word;
  for (const char ch : text + "\n") {
    if (ch == '\n') {
      if (words.size() < kMaxWords) words.push_back(word.c_str());
      word.clear();
    } else {
      word.push_back(ch);
    }
  }
  return words;
}

std::vector<u8> Vec(std::span<const u8> bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const u8 flags = input.Byte();
  Configuration c;
  c.Tallow = (flags & 1) != 0;
  c.ThroughItem = (flags & 2) != 0;
  c.HasRom = (flags & 4) != 0;
  c.HasCmd = (flags & 8) != 0;
  c.HasDis = (flags & 16) != 0;
  c.HasVer = (flags & 32) != 0;
  c.Words = SplitWords(input.Text8());
  c.Cmd = Vec(input.Sized16());
  c.Ver = Vec(input.Sized16());
  c.Rom = Vec(input.Sized8());
  c.Dis.Stated = input.U16();
  const u8 rows = input.Byte();
  for (u8 r = 0; r < rows && !input.Empty(); r++) {
    const u8 enable = input.Byte();
    const u8 rowFlags = input.Byte();
    c.Dis.Rows.push_back({enable, rowFlags, input.Text8()});
  }
  c.Dis.Tail = Vec(input.Rest());

  const OsServiceTable services = FuzzOsServices();
  InstallOsServices(&services);
  CheckMerge(c);
  CheckDisabledOptions(c);
  InstallOsServices(nullptr);
  return 0;
}
