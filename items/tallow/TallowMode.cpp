// The Tallow update item: the words of the command line, the four ways a
// run goes (module by module, capsule or recovery, OEM capsule, option
// items only), and the mode's banner and usage texts.
#include "TallowMode.h"

#include <string.h>

#include "EmbeddedConfig.h"
#include "FileIo.h"
#include "FlashEngine.h"
#include "GlobalItems.h"
#include "HxprCore.h"
#include "KivBuildVariant.h"
#include "KivString.h"
#include "OptionItems.h"
#include "OptionState.h"
#include "OsServices.h"
#include "RomFile.h"
#include "RomLayout.h"
#include "TallowFlash.h"
#include "TallowImage.h"
#include "TallowNvs.h"
#include "TallowOptions.h"

namespace {

// Word marks of the grammar.
enum : u8 {
  MARK_NONE = 0,
  MARK_GROUP = 1,  // a group keyword: only "/D" or "/DEFANS" may follow it
  MARK_ACCEPTED = 2,
  MARK_AFTER_GROUP = 3,  // accepted, also right after a group keyword
};

// A word's working copy: the text as typed, upper-cased when it begins
// with "/".
constexpr u32 kWordSize = 255;

constinit ArgList* mArgs = nullptr;
constinit bool mBannerShown = false;
constinit u8 mRomChecked = 0;

u32 WordCount() { return mArgs != nullptr ? ListCount(mArgs) : 0; }

char* WordAt(u32 p) {
  ArgRecord* record = mArgs != nullptr ? ElementAt(mArgs, p) : nullptr;
  return record != nullptr ? record->Argv : nullptr;
}

void CopyWord(const char* text, char (&word)[kWordSize]) {
  const u32 length = text != nullptr ? BoundedTextLength(text, kWordSize - 1) : 0;
  memcpy(word, text != nullptr ? text : "", length);
  word[length] = '\0';
  if (word[0] == '/') {
    StrToUpper(word);
  }
}

bool Is(const char* word, const char* keyword) { return word != nullptr && StrCompare(word, keyword) == 0; }
bool Begins(const char* word, const char* keyword) {
  return word != nullptr && OptionStartsWith(word, keyword, StrLen(keyword), false);
}
bool IsHelp(const char* word) { return Is(word, "/H") || Is(word, "/?"); }

void UpperAt(u32 p) {
  if (char* word = WordAt(p)) {
    StrToUpper(word);
  }
}

// The region preparation the ROM-file checks run flashes nothing itself;
// the engine must allow every step, as a normal run's pre-flash check
// leaves it. romFile false: argument 1 is an option word, and the run has
// no ROM file.
KivStatus CheckRomOnce(u32 tableEnd, bool romFile = true) {
  if (mRomChecked != 0) {
    return KIV_SUCCESS;
  }
  gFlashEngineSettings.StepMask = FLASH_STEP_ALL;
  const KivStatus status = LoadAndVerifyRomFile(romFile ? gTallowImage.ImageName : nullptr, tableEnd);
  if (status == KIV_SUCCESS) {
    mRomChecked = 1;
  }
  return status;
}

// Group keywords only at position 2, and followed by nothing or a word
// allowed after one.
bool MarksValid(const u8* marks, u32 count) {
  for (u32 p = 2; p < count; p++) {
    if (marks[p] == MARK_NONE || (marks[p] == MARK_GROUP && p + 1 < count && marks[p + 1] != MARK_AFTER_GROUP)) {
      return false;
    }
  }
  return true;
}

void SelectRows(bool (*wanted)(u8 type)) {
  for (u32 r = 0; r < gTallowImage.RowCount; r++) {
    if (wanted(gTallowImage.Rows[r].Type)) {
      gTallowImage.Rows[r].Selected = 1;
    }
  }
}

struct GroupWord {
  const char* Word;
  bool (*Wanted)(u8 type);
};
constexpr GroupWord kGroupWords[] = {
    {"/BIOSALL", [](u8 type) { return type == TALLOW_MODULE_FIRMWARE || type == TALLOW_MODULE_FIRMWARE_OPTIONAL; }},
    {"/QZALL", [](u8 type) { return type == TALLOW_MODULE_QZ; }},
    {"/EC", [](u8 type) { return type == TALLOW_MODULE_EC; }},
    {"/ALL", [](u8) { return true; }},
};

struct Requests {
  bool Capsule = false;
  bool Recovery = false;
  bool Help = false;
};

// Step outcome of one word of a Tallow image's command line.
enum class WordOutcome : u8 { Next, Stop, Help };

WordOutcome ExamineImageWord(u32 p, const char* word, u8* marks, Requests* requests) {
  for (u32 r = 0; r < gTallowImage.RowCount; r++) {
    TallowModuleRow& row = gTallowImage.Rows[r];
    if (gTallowNvs.KtfwValue != 1 && Is(word, row.OptionWord)) {
      row.Selected = 1;
      marks[p] = MARK_ACCEPTED;
    } else if (Is(word, "/D")) {
      marks[p] = MARK_AFTER_GROUP;
    }
  }
  if (gTallowNvs.KtfwValue == 0) {
    for (const GroupWord& group : kGroupWords) {
      if (Is(word, group.Word)) {
        if (p != 2) {
          return WordOutcome::Stop;
        }
        SelectRows(group.Wanted);
        marks[p] = MARK_GROUP;
        return WordOutcome::Next;
      }
    }
  }
  if (Is(word, "/CAPSULE")) {
    if (gTallowKtfwMissing != 0) {
      return WordOutcome::Stop;
    }
    requests->Capsule = true;
    marks[p] = MARK_ACCEPTED;
  } else if (Is(word, "/RECOVERY")) {
    requests->Recovery = true;
    marks[p] = MARK_ACCEPTED;
  } else if (Is(word, "/DEFANS")) {
    marks[p] = MARK_AFTER_GROUP;
  } else if (Is(word, "/Q")) {
    gTallowRun.Quiet = 1;
  } else if (IsHelp(word)) {
    return WordOutcome::Help;
  }
  return WordOutcome::Next;
}

// The option words: "/CMD:" text over one or more words, or a row of the
// option table. Returns the further words taken.
u32 MatchOptionWord(u32 p, char* word, const char* typed, u8* marks) {
  if (Begins(word, "/CMD:")) {
    return ParseTallowCmdOption(p, word, marks, mArgs);
  }
  (void)MatchTallowOption(p, word, typed, marks);
  return 0;
}

void PrintInterfaceValues() {
  gPrint(" Tallow Address = 0x%X\n", static_cast<u32>(gTallowNvs.Address));
  gPrint(" Tallow Size = 0x%X\n", gTallowNvs.SizeMb);
  gPrint(" Tallow IoTrap = 0x%X\n", gTallowNvs.IoTrapPort);
  gPrint(" Tallow Recovery Address = 0x%X\n", gTallowNvs.RecoveryAddress);
}

// The ROM sections a capsule or recovery request names. False when a word
// has no place in such a request. *optionWord: the last word was one of the
// option items' ("/JBC", "/Q").
bool CollectSections(u32 count, bool* optionWord) {
  for (u32 p = 2; p < count; p++) {
    const char* word = WordAt(p);
    if (Is(word, "/P")) {
      gTallowRun.SectionFlags |= 1u << TALLOW_SECTION_MAIN_BLOCK;
    } else if (Is(word, "/B")) {
      gTallowRun.SectionFlags |= 1u << TALLOW_SECTION_BOOT_BLOCK;
    } else if (Is(word, "/N")) {
      gTallowRun.SectionFlags |= 1u << TALLOW_SECTION_NVRAM;
    } else if (Is(word, "/CAPSULE") || Is(word, "/RECOVERY")) {
      // Alone, the request is for the main block.
      if (count == 3) {
        gTallowRun.SectionFlags |= 1u << TALLOW_SECTION_MAIN_BLOCK;
      }
    } else if (Is(word, "/DEFANS")) {
      if (count == 4) {
        gTallowRun.SectionFlags |= 1u << TALLOW_SECTION_MAIN_BLOCK;
      }
    } else if (MatchTallowCapsuleOption(word) != 0) {
      gTallowRun.SectionFlags |= 1u << TALLOW_SECTION_MAIN_BLOCK;
      *optionWord = true;
    } else {
      *optionWord = false;
      return false;
    }
  }
  return true;
}

KivStatus RunWholeImageRequest(u8 mode, bool optionWord) {
  if (optionWord) {
    if (const KivStatus status = RunTallowOptionItems(gTallowRun.Queue, TallowOptionSet::BeforeFlash);
        status != KIV_SUCCESS) {
      return status;
    }
  }
  return RunTallowCapsuleUpdate(mode);
}

// A Tallow image: the words select rows or ask for a whole-image request.
// *valid is false when the words do not form a command.
KivStatus RunImage(u32 tableEnd, bool* valid) {
  const u32 count = WordCount();
  // Without a capsule or recovery word the firmware takes the whole image as
  // a runtime request and writes it at once, so the request waits until the
  // words form a command and the ROM-file checks have passed: a run its
  // words refuse must not have written the flash.
  const u8 noCapsuleWord = gTallowNvs.KttsValue != 0 ? LacksCapsuleOption() : 0;
  const u32 packageCount = LoadTallowModuleTable(tableEnd);
  if (packageCount == 0) {
    *valid = false;
    return KIV_SUCCESS;
  }
  if (noCapsuleWord != 0) {
    (void)ApplyTallowFlashFlow();
    (void)ApplyTallowSkipLists();
  }
  for (u32 p = 2; p < count; p++) {
    UpperAt(p);
    for (u32 r = 0; r < gTallowImage.RowCount; r++) {
      if (gTallowImage.Rows[r].Present == 0 && Is(WordAt(p), gTallowImage.Rows[r].Name)) {
        return KIV_ERR_TALLOW_UNKNOWN_OPTION;
      }
    }
  }
  if (count == 3 && IsHelp(WordAt(2))) {
    PrintTallowUsage();
    return KIV_SUCCESS;
  }
  IndexTallowPackages(tableEnd, packageCount);
  u8* marks = static_cast<u8*>(MemAlloc(count));
  if (marks == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  Requests requests;
  KivStatus status = KIV_SUCCESS;
  bool help = false;
  for (u32 p = 2; p < count && status == KIV_SUCCESS; p++) {
    char word[kWordSize];
    CopyWord(WordAt(p), word);
    const WordOutcome outcome = ExamineImageWord(p, word, marks, &requests);
    if (outcome == WordOutcome::Stop) {
      break;
    }
    if (outcome == WordOutcome::Help) {
      PrintTallowUsage();
      help = true;
      break;
    }
    p += MatchOptionWord(p, word, WordAt(p), marks);
    status = CheckRomOnce(tableEnd);
  }
  if (help || status != KIV_SUCCESS) {
    MemFree(marks);
    return status;
  }
  *valid = MarksValid(marks, count);
  if (*valid && noCapsuleWord != 0) {
    status = RunTallowCapsuleUpdate(TALLOW_REQUEST_RUNTIME);
    // The firmware has written the new image: the copy the ROM-file checks
    // read holds the old firmware, and the option items that follow (the
    // holes, the non-critical blocks, the key) write whole blocks from it.
    if (status == KIV_SUCCESS && ForgetSystemRomImage()) {
      status = ReadSystemRomForCheck();
    }
  }
  if (*valid && status == KIV_SUCCESS) {
    for (u32 p = 2; p < count; p++) {
      if (marks[p] == MARK_AFTER_GROUP && Is(WordAt(p), "/D")) {
        PrintInterfaceValues();
      }
    }
    if (requests.Capsule || requests.Recovery) {
      bool optionWord = false;
      if (gTallowKtfwMissing == 0 && !CollectSections(count, &optionWord)) {
        *valid = false;
      } else if (requests.Capsule) {
        status = RunWholeImageRequest(TALLOW_REQUEST_CAPSULE, optionWord);
      } else if (gTallowKtfwMissing != 0) {
        // Without the KTFW field the interface takes no recovery request;
        // the run must not end as if it had been made.
        status = KIV_ERR_TALLOW_INTERFACE;
      } else {
        status = RunWholeImageRequest(TALLOW_REQUEST_RECOVERY, optionWord);
      }
    } else {
      status = FlashTallowModules();
    }
  }
  MemFree(marks);
  return status;
}

bool ImageFileExists() {
  const char* name = gTallowImage.ImageName;
  if (IsEmbeddedRomName(name)) {
    u8* image = nullptr;
    u32 size = 0;
    GetEmbeddedRomImage(&image, &size);
    return image != nullptr;
  }
  FILE* file = name != nullptr ? FileOpen(name, FILE_OPEN_READ) : nullptr;
  if (file == nullptr) {
    return false;
  }
  (void)FileClose(file);
  return true;
}

// Any other file: only the option items run.
KivStatus RunOptionsOnly(bool* valid, bool* capsuleSeen) {
  const u32 count = WordCount();
  BuildTallowOptionTable();
  u8* marks = static_cast<u8*>(MemAlloc(count));
  if (marks == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  bool needFile = true;
  for (u32 p = 1; p < count; p++) {
    char word[kWordSize];
    CopyWord(WordAt(p), word);
    if (p == 1) {
      if (!Begins(word, "/A:") && !Begins(word, "/OA")) {
        continue;  // the file's name
      }
      needFile = false;
    }
    if (IsHelp(word)) {
      PrintTallowUsage();
      PrintTallowCommandHelp(1);
      MemFree(marks);
      return KIV_SUCCESS;
    }
    if (count > 4 && Is(word, "/CAPSULE")) {
      *capsuleSeen = true;
    }
    p += MatchOptionWord(p, word, WordAt(p), marks);
  }
  // An OEM-activation word in place of the file: the run has no ROM file,
  // and its checks run without one, as a plain run's do.
  KivStatus status = CheckRomOnce(0, needFile);
  if (status == KIV_SUCCESS) {
    *valid = MarksValid(marks, count) && (!needFile || ImageFileExists());
    if (*valid) {
      status = FlashTallowModules();
    }
  }
  MemFree(marks);
  return status;
}

// What every return after the interface's description was read gives
// back.
void ReleaseRun() {
  ResetTallowImageState();
  FreeTallowOptionTable();
}

// Lines of the usage box, the program's name between Head and Tail (no
// name without a Tail); the UEFI box shows only the marked ones.
struct UsageLine {
  const char* Head;
  const char* Tail;
  bool Uefi;
};
constexpr UsageLine kUsageLines[] = {
    {"| Usage: ", " <Capsule File Name>                                   |\n", true},
    {"|           or                                                              |\n", nullptr, true},
    {"|        ", " <Command> [Options]                                   |\n", true},
    {"| ------------------------------------------------------------------------- |\n", nullptr, true},
    {"| Example for BIOS Update:                                                  |\n", nullptr, false},
    {"|      ", " <Capsule File Name> [/Q] [/JBC]                         |\n", false},
    {"| Example for Splash Screen Logo Update:                                    |\n", nullptr, false},
    {"|      ", " <Capsule File Name> /K1 [/JBC]                          |\n", false},
    {"| Example for Insert Oem Activation Key:                                    |\n", nullptr, true},
    {"|      ", " /A:<OA Key Bin FileName> [/cmd:\"{OAID:NORDA :VYR4Q2ZT}\"]|\n", true},
    {"|      ", " /A:<OA Key Bin FileName> [/cmd:\"{OAID:ABC   :TBLID   }\"]|\n", true},
    {"| Example for Delete Oem Activation Key:                                    |\n", nullptr, true},
    {"|      ", " /OAD                                                    |\n", true},
    {"| ------------------------------------------------------------------------- |\n", nullptr, true},
    {"| Commands:                                                                 |\n", nullptr, true},
    {"|  /MAKEDRV: - Make Zor Linux driver with user defined environment.         |\n", nullptr, false},
    {"|   /GENDRV: - Generate Zor Linux driver source files to specific directory.|\n", nullptr, false},
    {"|        /A: - Oem Activation file                                          |\n", nullptr, true},
    {"|       /OAD - Delete Oem Activation key                                    |\n", nullptr, true},
};

}  // namespace

constinit const QueueItemBehaviour kTlwItem = {
    .Parse = TLWParse,
    .Execute = RunTallowUpdate,
    .Usage = TLWUsage,
};

void ResetTallowModeState() {
  mArgs = nullptr;
  mBannerShown = false;
  mRomChecked = 0;
  ResetTallowRunState();
  // Before the platform is installed there is nothing to free, and nothing
  // to free it with.
  if (gTallowOptions.Rows != nullptr) {
    FreeTallowOptionTable();
  }
}

u8 LacksCapsuleOption() {
  for (u32 p = 2; p < WordCount(); p++) {
    UpperAt(p);
    if (Is(WordAt(p), "/CAPSULE") || Is(WordAt(p), "/RECOVERY")) {
      return 0;
    }
  }
  return 1;
}

KivStatus TLWParse(ArgList* args, QueueItem* self) {
  self->Selected = 0;
  if (IsTallowMode() == 0) {
    return KIV_SUCCESS;
  }
  PrintTallowBanner();
  mArgs = args;
  // Every word is the mode's: the parse pass never reports one as unknown,
  // the update checks them all.
  for (u32 p = 1; p < ListCount(args); p++) {
    self->Selected = 1;
    if (ArgRecord* record = ElementAt(args, p)) {
      record->Consumed = 1;
    }
    if (gTallowImage.ImageName == nullptr) {
      gTallowImage.ImageName = WordAt(1);
    }
  }
  return KIV_SUCCESS;
}

KivStatus RunTallowUpdate(QueueItemList* queue, u32) {
  if (IsTallowMode() == 0) {
    return KIV_SUCCESS;
  }
  gTallowRun.Queue = queue;
  const u32 count = WordCount();
  char first[kWordSize];
  CopyWord(WordAt(1), first);
  StrToUpper(first);
  // The driver service's words are not the update's.
  if (!kKivUefiScreens && (Is(first, "/MAKEDRV") || Is(first, "/GENDRV"))) {
    return KIV_SUCCESS;
  }
  PrintTallowBanner();
  mRomChecked = 0;
  if (count == 2) {
    CopyWord(WordAt(1), first);
    if (IsHelp(first)) {
      PrintTallowUsage();
      return KIV_SUCCESS;
    }
    if (!Begins(first, "/A:") && !Is(first, "/OAD")) {
      return KIV_ERR_TALLOW_UNKNOWN_OPTION;
    }
  }
  if (ReadTallowNvsInfo() != KIV_SUCCESS) {
    ResetTallowNvsInfo();
    ReleaseRun();
    return KIV_ERR_TALLOW_DISABLED;
  }
  if (count == 4 && gTallowKtfwMissing == 0) {
    UpperAt(2);
    UpperAt(3);
    if ((Is(WordAt(2), "/CAPSULE") && Is(WordAt(3), "/OEM")) || (Is(WordAt(2), "/OEM") && Is(WordAt(3), "/CAPSULE"))) {
      gTallowRun.SectionFlags |= 1u << TALLOW_SECTION_OEM;
      const KivStatus status = RunTallowOemCapsule();
      ReleaseRun();
      return status;
    }
  }
  const u32 tableEnd = CheckTallowImageHeader(&gTallowImage.Header);
  bool valid = true;
  bool capsuleSeen = false;
  KivStatus status = tableEnd != 0 ? RunImage(tableEnd, &valid) : RunOptionsOnly(&valid, &capsuleSeen);
  if (!valid) {
    status = capsuleSeen && ImageFileExists() ? KIV_ERR_FILE_READ : KIV_ERR_TALLOW_UNKNOWN_OPTION;
  }
  ReleaseRun();
  return status;
}

void TLWUsage(int header, u32) {
  if (IsTallowMode() == 0 || header == 0) {
    return;
  }
  PrintTallowBanner();
  PrintTallowUsage();
}

void PrintTallowBanner() {
  if (mBannerShown) {
    return;
  }
  mBannerShown = true;
  gPrint("+---------------------------------------------------------------------------+\n");
  if (kKivUefiScreens) {
    gPrint("|                   Norda Firmware Update Utility v%s             |", kKivVersionText);
  } else {
    gPrint("|               Norda Firmware Update Utility v%s                 |", kKivVersionText);
  }
  gPrint("\n|              Copyright (C) Norda. All rights reserved.                    |");
  gPrint("\n+---------------------------------------------------------------------------+\n");
  if (kKivUefiScreens) {
    gPrint("|                   [Norda Tallow Technology Is Enabled]%16s|\n", "");
    gPrint("| ------------------------------------------------------------------------- |\n");
  } else {
    gPrint("|                 [Norda Tallow Technology Is Enabled]%18s|\n", "");
    gPrint("|---------------------------------------------------------------------------|\n");
  }
}

void PrintTallowUsage() {
  for (const UsageLine& line : kUsageLines) {
    if (kKivUefiScreens && !line.Uefi) {
      continue;
    }
    if (line.Tail != nullptr) {
      gPrint("%s%s%s", line.Head, kKivProgramName, line.Tail);
    } else {
      gPrint("%s", line.Head);
    }
  }
}

void PrintTallowCommandHelp(u8 closing) {
  gPrint("|         /A - Refer to Options: /A:                                        |\n");
  gPrint("|       /OAD - Refer to Options: /OAD                                       |\n");
  gPrint("|         /K - Program all non-critical blocks.                             |\n");
  gPrint("|        /Kn - Program n'th non-critical block(n=0-15).                     |\n");
  gPrint("|         /L - Program all ROM Holes.                                       |\n");
  gPrint("|        /Ln - Program n'th ROM Hole only(n=0-15).                          |\n");
  if (closing != 0) {
    gPrint("+ ------------------------------------------------------------------------- +\n");
  }
}
