// The configuration packed into the program's own file: the built-in ROM,
// command line, disabled options and version text, and the hooks that apply
// them.
#include "EmbeddedConfig.h"

#include <string.h>

#include "ArgList.h"
#include "ByteReader.h"
#include "KivString.h"
#include "ModuleIds.h"
#include "OptionState.h"
#include "ResourceContainer.h"

constinit u8 gBuiltInRomFlag = 0;

namespace {

// Words of the list from which the built-in command line no longer joins.
constexpr u32 kMergeWordLimit = 7;
constexpr u32 kMergeWordLimitTallow = 6;

constexpr u8 kDisabledFlagKept = 0x02;
constexpr char kProgramAllName[] = "programall";

using RomImageHook = void (*)(u8** image, u32* length);
using MergeHook = void (*)(ArgList* args);

constinit char mCommandLine[kTextBufferSize] = {};
constinit char mVersion[kTextBufferSize] = {};
constinit bool mVersionHandedOut = false;
constinit RomImageHook mRomImageHook = nullptr;
constinit MergeHook mMergeHook = nullptr;
constinit OptionKeywordRow mKeywordTable[kOptionKeywordRows] = {};
constinit bool mKeywordTableStarted = false;

// The run cannot go on with a word of its configuration missing.
[[noreturn]] void StopOutOfMemory(ArgList* args) {
  gStatus = KIV_ERR_OUT_OF_MEMORY;
  ExitProgram(args);
}

bool BeginsWithSlash(const char* word) { return word[0] == '/'; }

bool ListHasWord(ArgList* args, const char* word) {
  for (u32 i = 0; i < ListCount(args); i++) {
    if (ArgCompare((*ListGetAt(args, i))->Argv, word) == 0) {
      return true;
    }
  }
  return false;
}

// The state a "@DIS" row gives.
u8 DisabledRowState(u8 enable, u8 flags) {
  if (enable == 0) {
    return OPTION_STATE_DISABLED;
  }
  if (flags == 0) {
    return OPTION_STATE_HIDDEN;
  }
  return (flags & kDisabledFlagKept) != 0 ? OPTION_STATE_KEPT : OPTION_STATE_NORMAL;
}

// The state the first matching "@DIS" row gives the keyword, or -1. Of the
// rowCount rows stated, only those whose name lies inside the item are
// read: the rows that follow one cut short lie further out still.
int FindDisabledState(const ByteReader& rows, u32 rowCount, const char* keyword) {
  const char* bare = BeginsWithSlash(keyword) ? keyword + 1 : keyword;
  const u32 bareLength = StrLen(bare);
  for (u32 r = 0; r < rowCount; r++) {
    const u64 row = u64{r} * kDisabledRowSize;
    char name[kDisabledNameSize + 1] = {};
    if (!rows.ReadBytes(row + kDisabledNameOffset, name, kDisabledNameSize)) {
      break;
    }
    StrToLower(name);
    if (memcmp(name, kProgramAllName, sizeof kProgramAllName - 1) == 0) {
      continue;
    }
    u8 enable = 0;
    u8 flags = 0;
    if (StrLen(name) == bareLength && memcmp(name, bare, bareLength) == 0 && rows.ReadU8(row, &enable) &&
        rows.ReadU8(row + 1, &flags)) {
      return DisabledRowState(enable, flags);
    }
  }
  return -1;
}

}  // namespace

// The item's header tells presence and size: unpacking an image that may be
// tens of megabytes only to learn it is not empty would cost a copy of it.
bool HasEmbeddedRom() {
  u32 length = 0;
  return GetEmbeddedItemSize("@ROM", &length) && length != 0;
}

void GetEmbeddedRomImage(u8** image, u32* length) {
  u8* data = nullptr;
  u32 size = 0;
  if (!ViewEmbeddedItem("@ROM", &data, &size) || size == 0) {
    return;
  }
  *image = data;
  *length = size;
  gBuiltInRomFlag = 1;
}

void LoadEmbeddedVersion() {
  u8* data = nullptr;
  u32 length = 0;
  if (!GetEmbeddedItem("@VER", &data, &length)) {
    return;
  }
  // The text is shown, never acted on: a longer one is cut to the buffer.
  MemSet(mVersion, 0, sizeof mVersion);
  (void)ByteReader(data, length).ReadBytes(0, mVersion, length < kTextBufferSize - 1 ? length : kTextBufferSize - 1);
  MemFree(data);
}

KivStatus LoadEmbeddedCommandLine(bool* present) {
  MemSet(mCommandLine, 0, sizeof mCommandLine);
  *present = false;
  u8* data = nullptr;
  u32 length = 0;
  if (!GetEmbeddedItem("@CMD", &data, &length)) {
    return KIV_SUCCESS;
  }
  // A command line cut short, or left out, would run other words than its
  // writer chose. The text ends at its first zero (a writer may store the
  // terminator), and nothing behind that zero is part of it.
  KivStatus status = KIV_ERR_FILE_READ;
  if (length <= kMaxCommandLineLength && ByteReader(data, length).ReadBytes(0, mCommandLine, length)) {
    const u32 end = StrLen(mCommandLine);
    mCommandLine[end] = ' ';
    mCommandLine[end + 1] = '\0';
    status = KIV_SUCCESS;
  }
  MemFree(data);
  *present = mCommandLine[0] != '\0';
  return status;
}

bool HasEmbeddedCommandLine(ArgList* args) {
  bool present = false;
  if (const KivStatus status = LoadEmbeddedCommandLine(&present); status != KIV_SUCCESS) {
    RecordFailure(status);
    ExitProgram(args);
  }
  return present;
}

KivStatus InsertArgument(ArgList* args, ArgRecord* record, u32 position) {
  return ListInsertAt(args, position, record) ? KIV_SUCCESS : KIV_ERR_OUT_OF_MEMORY;
}

void MergeEmbeddedCommandLine(ArgList* args) {
  // Without a built-in command line there are no words to merge, but the
  // built-in image still names itself in front of a typed option below.
  (void)HasEmbeddedCommandLine(args);
  // When the first argument is an option, a built-in file name goes in
  // front of it.
  const bool fileInFront = ListCount(args) > 2 && BeginsWithSlash((*ListGetAt(args, 1))->Argv);
  const char* start = mCommandLine;
  for (const char* at = mCommandLine; *at != '\0'; at++) {
    if (*at != ' ') {
      continue;
    }
    ArgRecord* record = NewArgRecord(start, static_cast<u32>(at - start), ARG_ORIGIN_EMBEDDED);
    start = at + 1;
    if (record == nullptr) {
      StopOutOfMemory(args);
    }
    KivStatus linked;
    if (!BeginsWithSlash(record->Argv) && fileInFront) {
      linked = InsertArgument(args, record, 1);
    } else if (ListHasWord(args, record->Argv)) {
      FreeArgRecord(record);
      continue;
    } else {
      linked = ListPushBack(args, record) ? KIV_SUCCESS : KIV_ERR_OUT_OF_MEMORY;
    }
    if (linked != KIV_SUCCESS) {
      FreeArgRecord(record);
      StopOutOfMemory(args);
    }
  }
  if (ListCount(args) > 1 && BeginsWithSlash((*ListGetAt(args, 1))->Argv) && gBuiltInRomFlag != 0) {
    ArgRecord* record = NewArgRecord(kEmbeddedRomFileName, StrLen(kEmbeddedRomFileName), ARG_ORIGIN_EMBEDDED);
    if (record == nullptr || InsertArgument(args, record, 1) != KIV_SUCCESS) {
      if (record != nullptr) {
        FreeArgRecord(record);
      }
      StopOutOfMemory(args);
    }
  }
}

void InstallEmbeddedConfigHooks() {
  mRomImageHook = GetEmbeddedRomImage;
  mMergeHook = MergeEmbeddedCommandLine;
}

void ApplyEmbeddedConfiguration(ArgList* args, const char** version, u8** romImage, u32* romLength) {
  LoadEmbeddedVersion();
  if (mRomImageHook != nullptr) {
    mRomImageHook(romImage, romLength);
  }
  const u32 limit = IsTallowMode() ? kMergeWordLimitTallow : kMergeWordLimit;
  if (mMergeHook != nullptr && ListCount(args) < limit && HasEmbeddedRom()) {
    mMergeHook(args);
  }
  mVersionHandedOut = true;
  *version = mVersion;
}

const char* GetEmbeddedVersionText() { return mVersionHandedOut ? mVersion : nullptr; }

void RegisterOptionKeyword(i32 id, const char* keyword) {
  if (keyword == nullptr) {
    return;
  }
  if (!mKeywordTableStarted) {
    MemSet(mKeywordTable, 0, sizeof mKeywordTable);
    mKeywordTableStarted = true;
  }
  if (id < 0 || static_cast<u32>(id) >= kOptionKeywordRows) {
    return;
  }
  OptionKeywordRow& row = mKeywordTable[id];
  MemSet(row.Keyword, 0, sizeof row.Keyword);
  const u32 length = StrLen(keyword);
  MemCopy(row.Keyword, keyword, length < kOptionKeywordSize - 1 ? length : kOptionKeywordSize - 1);
  StrToLower(row.Keyword);
  row.State = OPTION_STATE_NORMAL;
  row.Id = id;
}

const OptionKeywordRow* GetOptionKeywordRow(u32 id) { return id < kOptionKeywordRows ? &mKeywordTable[id] : nullptr; }

void LoadDisabledOptions() {
  u8* data = nullptr;
  u32 length = 0;
  if (!GetEmbeddedItem("@DIS", &data, &length)) {
    return;
  }
  const ByteReader item(data, length);
  u16 rowCount = 0;
  ByteReader rows;
  if (!item.ReadU16(kDisabledCountOffset, &rowCount) || !item.Tail(kDisabledRowsOffset, &rows)) {
    MemFree(data);
    return;
  }
  OptionKeywordRow& allBlocks = mKeywordTable[Id_NCB_Open_File];
  OptionKeywordRow& nthBlock = mKeywordTable[Id_NCB_Kn_Open_File];
  for (OptionKeywordRow& row : mKeywordTable) {
    row.State = OPTION_STATE_NORMAL;
    const int state = FindDisabledState(rows, rowCount, row.Keyword);
    if (state < 0) {
      continue;
    }
    row.State = static_cast<u8>(state);
    // The two non-critical-block items share their keyword.
    if (allBlocks.State != OPTION_STATE_NORMAL) {
      nthBlock.State = allBlocks.State;
    }
  }
  MemFree(data);
}

void ApplyDisabledOptions(QueueItemList* queue) {
  LoadDisabledOptions();
  for (const OptionKeywordRow& row : mKeywordTable) {
    if (row.Keyword[0] == '\0') {
      continue;
    }
    for (u32 i = 0; i < ListCount(queue); i++) {
      QueueItem* item = *ListGetAt(queue, i);
      if (item->ModuleId != static_cast<u32>(row.Id)) {
        continue;
      }
      if (row.State == OPTION_STATE_DISABLED) {
        item->Parse = nullptr;
        item->Execute = nullptr;
        item->Usage = nullptr;
      } else if (row.State == OPTION_STATE_HIDDEN) {
        item->Usage = nullptr;
      }
      break;
    }
  }
}

void ResetEmbeddedConfig() {
  gBuiltInRomFlag = 0;
  MemSet(mCommandLine, 0, sizeof mCommandLine);
  MemSet(mVersion, 0, sizeof mVersion);
  mVersionHandedOut = false;
  mRomImageHook = nullptr;
  mMergeHook = nullptr;
  MemSet(mKeywordTable, 0, sizeof mKeywordTable);
  mKeywordTableStarted = false;
}
