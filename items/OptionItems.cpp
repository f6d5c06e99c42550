// The small option items: the firmware's option control, the ROM-id length,
// default answers, ignoring the embedded configuration, the ROM file name,
// the ROM identity check, skipping the AC and battery check, manufacturing
// mode, quiet runs and the top-swap report; and what they share.
#include "OptionItems.h"

#include "ConsoleOutput.h"
#include "HxprCore.h"
#include "HxprRomIdentity.h"
#include "ItemBehaviours.h"
#include "Jept.h"
#include "KivString.h"
#include "ModeFilter.h"
#include "OptionControl.h"
#include "OptionState.h"
#include "RomFile.h"
#include "SecureFlashLib.h"
#include "SmiBuffer.h"
#include "SmiDataBuffer.h"
#include "UsageScreens.h"

namespace {

// Keys of the firmware's keyed option words.
constexpr u8 kKeyRomIdLength = 14;
// Key of the keyed word DefansParse looks for.
constexpr u8 kKeyDefaultAnswers = 8;
// Key of the keyed word DelKZPParse looks for.
constexpr u8 kKeyIgnoreEmbedded = 7;

// Upper bound ReadWordNumber enforces; with the minimum of 0, the number after the word must be 0
// to 8.
constexpr i32 kMaxRomIdLength = 8;
// Column width the usage lines right-align the option word in, through "%*s".
constexpr u32 kUsageWidth = 11;

// The ROM-id length the option asked for, applied by the execute step.
constinit i32 mRomIdLength = 0;

// The item's own live record: its registration parses at once.
constinit QueueItem mDelKzpItem = {};

// ---------------------------------------------------------------------------
// Option control (56)

void CFGBeforeRegister() { (void)GetHxprVersion(); }

// The collected result is dropped, so this parse returns success whether or not anything was
// found; a refused class collects nothing.
KivStatus CFGParse(ArgList* args, QueueItem* item) {
  if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  (void)CollectOptionControl(args);
  return KIV_SUCCESS;
}

KivStatus CFGExecute(QueueItemList* queue, u32 index) {
  if (IsStepRefused(queue, index)) {
    return KIV_SUCCESS;
  }
  ApplyOptionControl(queue);
  if (HasOptionControlMessage()) {
    gPrint(" %s \n", GetOptionControlMessage());
  }
  // An error the firmware reported becomes KIV_ERR_BIOS_REPORT, after its message is printed.
  return IsOptionControlErrorReported() ? KIV_ERR_BIOS_REPORT : KIV_SUCCESS;
}

// ---------------------------------------------------------------------------
// ROM-id length (57)

KivStatus CheckromidcntParse(ArgList* args, QueueItem* item) {
  // Cleared first so that every early return below leaves the item unselected.
  item->Selected = 0;
  // Outside manufacturing mode the keyed word is empty, so the length below is 0 and the option is
  // never taken.
  const KeyedWord word = TakeKeyedWord(kKeyRomIdLength);
  if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  const u32 length = StrLen(word.Text);
  if (length == 0) {
    return KIV_SUCCESS;
  }
  u32 at = 1;
  while (ArgRecord* arg = NextOptionWord(args, &at, word.Text, WordMatch::Prefix)) {
    // Checked for each matching word: with two arguments or fewer the word stands without a ROM
    // file and the parse fails.
    if (LoneOptionStatus(args) != KIV_SUCCESS) {
      return LoneOptionStatus(args);
    }
    // Argument 1 exists: the word is one at index 1 or after it.
    ArgRecord* romFile = ElementAt(args, 1);
    if (romFile == nullptr) {
      return KIV_SUCCESS;
    }
    // The item, the word and argument 1 are marked before the number is checked, so a bad number
    // still leaves them marked when the error returns.
    item->Selected = 1;
    arg->Consumed = 1;
    romFile->Consumed = 1;
    // The decimal after the first length characters is read: 5 is kept in mRomIdLength; 9, or text
    // that is not a number, fails.
    if (!ReadWordNumber(arg->Argv, length, 0, kMaxRomIdLength, &mRomIdLength)) {
      return KIV_ERR_ROMID_LENGTH;
    }
    // A ROM file name set earlier wins; argument 1 only fills an empty one.
    if (GetRomFileName() == nullptr) {
      SetRomFileName(romFile->Argv);
    }
  }
  return KIV_SUCCESS;
}

KivStatus CheckromidcntExecute(QueueItemList* queue, u32 index) {
  if (IsStepRefused(queue, index)) {
    return KIV_SUCCESS;
  }
  SetRomIdLength(1, static_cast<u32>(mRomIdLength));
  return KIV_SUCCESS;
}

// ---------------------------------------------------------------------------
// Default answers (62)

KivStatus DefansParse(ArgList* args, QueueItem* item) {
  item->Selected = 0;
  // Unbound before parsing, so a refused or failed parse leaves no pointer to this item's
  // Selected; only a successful parse binds it below.
  BindDefAnsSelected(nullptr);
  const KeyedWord word = TakeKeyedWord(kKeyDefaultAnswers);
  if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  const KivStatus status = TakeOptionWords(args, item, word.Text, nullptr);
  if (status != KIV_SUCCESS) {
    return status;
  }
  BindDefAnsSelected(&item->Selected);
  return KIV_SUCCESS;
}

// ---------------------------------------------------------------------------
// Ignore the embedded configuration (63): it decides at registration, before
// the embedded-configuration item registers. The keyed string table is
// loaded later in the registration, so in this queue order its word is
// empty and the item stays unselected.

void DelKZPParse(ArgList* args, QueueItem* item) {
  // Unlike DefansParse, the pointer is bound again at the end even when the filter refuses, and
  // then it points at a Selected of 0.
  item->Selected = 0;
  BindDelKzpSelected(nullptr);
  const KeyedWord word = TakeKeyedWord(kKeyIgnoreEmbedded);
  if (!ModeFilterRefuses(item->Class)) {
    u32 at = 1;
    // Whole match: only an argument equal to the word counts, and there is no lone-word check
    // here.
    while (ArgRecord* arg = NextOptionWord(args, &at, word.Text, WordMatch::Whole)) {
      item->Selected = 1;
      arg->Consumed = 1;
    }
  }
  BindDelKzpSelected(&item->Selected);
}

KivStatus DelKZPAfterRegister(QueueItemList*, KivStatus registered) {
  // Parses at registration, against the global argument list and this file's own record; the
  // registration status passes through unchanged.
  DelKZPParse(&gArgList, &mDelKzpItem);
  return registered;
}

// ---------------------------------------------------------------------------
// ROM file name (66)

// How many region options are selected, once for every selected item: only
// whether it is 0 matters. The count is wide enough for every item and
// option, so it never wraps to 0.
u32 CountRegionOptions(QueueItemList* queue) {
  const bool selected[] = {
      IsBootBlockOpenSelected(), IsMainBiosOpenSelected(),    IsNvRamOpenSelected(),  IsRomHoleFlashSelected(),
      IsSECFlashSelected(),      IsSECUFlashSelected(),       IsNsecxFlashSelected(), IsQzrfSelected(),
      IsDisplayRomIdSelected(),  IsNCBFullOpenSelected(),     IsNCBKnOpenSelected(),  IsRHFullFlashSelected(),
      IsRHLnFlashSelected(),     IsDeleteOemActKeySelected(), IsQzwrmfSelected(),     IsQzrxnrBinSelected(),
  };
  u32 options = 0;
  for (bool one : selected) {
    options += one ? 1 : 0;
  }
  // Example: 2 options and 3 selected items give 6; no option, or no selected item, gives 0.
  u32 count = 0;
  for (u32 i = 0; i < ListCount(queue); i++) {
    const QueueItem* item = ElementAt(queue, i);
    if (item != nullptr && item->Selected == 1) {
      count += options;
    }
  }
  return count;
}

KivStatus FilenameParse(ArgList* args, QueueItem* item) {
  item->Selected = 0;
  if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  // Argument 1 is where a ROM file stands; with only argument 0 the check gets null.
  const ArgRecord* romFile = ListCount(args) > 1 ? ElementAt(args, 1) : nullptr;
  (void)CheckRomFileArgument(romFile != nullptr ? romFile->Argv : nullptr);
  // Selection follows whether a ROM file is known after the check, not the check's return value.
  item->Selected = HasRomFile() != 0 ? 1 : 0;
  return KIV_SUCCESS;
}

// A ROM file without a region option updates the main block.
KivStatus FilenameExecute(QueueItemList* queue, u32 index) {
  if (IsStepRefused(queue, index)) {
    return KIV_SUCCESS;
  }
  if (CountRegionOptions(queue) != 0) {
    return KIV_SUCCESS;
  }
  for (u32 i = 0; i < ListCount(queue); i++) {
    QueueItem* item = ElementAt(queue, i);
    if (item == nullptr) {
      continue;
    }
    // Both main-block items are selected, and the Open item's Selected is also bound.
    if (item->ModuleId == Id_MainBios_Open || item->ModuleId == Id_MainBios_Flash) {
      item->Selected = 1;
    }
    if (item->ModuleId == Id_MainBios_Open) {
      BindMainBiosOpenSelected(&item->Selected);
    }
  }
  return KIV_SUCCESS;
}

// ---------------------------------------------------------------------------
// ROM identity (67)

KivStatus GPRParse(ArgList* args, QueueItem* item) {
  // Unlike the other parses, Selected is neither cleared nor set here.
  if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  ArgRecord* romFile = ListCount(args) > 1 ? ElementAt(args, 1) : nullptr;
  // Argument 1 is consumed and made the ROM file name only when a ROM file is already known.
  if (HasRomFile() != 0 && romFile != nullptr) {
    romFile->Consumed = 1;
    SetRomFileName(romFile->Argv);
  }
  return KIV_SUCCESS;
}

KivStatus RomIdentityAnswer() {
  if (HasRomIdentityMessage()) {
    gPrint(" %s \n", GetRomIdentityMessage());
  }
  return IsRomIdentityErrorReported() ? KIV_ERR_BIOS_REPORT : KIV_SUCCESS;
}

KivStatus GPRExecute(QueueItemList* queue, u32 index) {
  // Acts only when some flash item is selected.
  if (IsStepRefused(queue, index) || !IsFlashItemSelected(queue)) {
    return KIV_SUCCESS;
  }
  // Without memory for the request there is no marker to check.
  if (!GetRomIdentityMarker()) {
    return KIV_SUCCESS;
  }
  // The firmware's answer is checked before the ROM file is loaded, and again after the image
  // slice is sent; the send's own status is dropped, so that second answer decides the result.
  KivStatus status = RomIdentityAnswer();
  if (status != KIV_SUCCESS) {
    return status;
  }
  status = LoadRomFile();
  if (status != KIV_SUCCESS) {
    return status;
  }
  (void)SendRomIdentitySlice(GetRomImageData(), GetRomImageSize());
  return RomIdentityAnswer();
}

// ---------------------------------------------------------------------------
// Skip the AC-adapter and battery check (68)

KivStatus JBCParse(ArgList* args, QueueItem* item) {
  // Cleared at every parse; only the execute step sets it.
  SetJbcSelected(0);
  item->Selected = 0;
  if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  return TakeOptionWords(args, item, "/jbc", nullptr);
}

// Acts in Tallow mode whatever the filter says.
KivStatus JBCExecute(QueueItemList* queue, u32 index) {
  if (IsTallowMode() == 0 && IsStepRefused(queue, index)) {
    return KIV_SUCCESS;
  }
  SetJbcSelected(1);
  return KIV_SUCCESS;
}

void JBCUsage(int part, u32 index) {
  // The line shows only in part 0, and not at all when this item's class is refused.
  if (IsStepRefused(&gQueueItemList, index) || part != 0) {
    return;
  }
  PrintBoxLine("%*s - Don't Check AC adapter and battery", kUsageWidth, "/JBC");
}

// ---------------------------------------------------------------------------
// Manufacturing mode (76): the firmware answers with its keyed string
// table only in manufacturing mode.

KivStatus MFGAfterRegister(QueueItemList*, KivStatus registered) {
  // Manufacturing mode is on exactly when the keyed string table loads; otherwise TakeKeyedWord
  // returns empty words.
  SetManufacturingMode(LoadKeyedStringTable() ? 1 : 0);
  return registered;
}

// ---------------------------------------------------------------------------
// Quiet (81)

KivStatus QuietParse(ArgList* args, QueueItem* item) {
  item->Selected = 0;
  BindQuietSelected(nullptr);
  if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  // The captureless lambda converts to the plain function pointer and adds the quiet command bit
  // once for each "/Q" taken.
  const KivStatus status = TakeOptionWords(args, item, "/Q", [] { AddJeptCommand(HXPR_JEPT_Q); });
  if (status != KIV_SUCCESS) {
    return status;
  }
  BindQuietSelected(&item->Selected);
  return KIV_SUCCESS;
}

// Everything printed from here to the end of the run is dropped.
KivStatus QuietExecute(QueueItemList* queue, u32 index) {
  if (IsStepRefused(queue, index)) {
    return KIV_SUCCESS;
  }
  gPrint = SilentPrint;
  return KIV_SUCCESS;
}

void QuietUsage(int part, u32 index) {
  if (IsStepRefused(&gQueueItemList, index) || part != 0) {
    return;
  }
  PrintBoxLine("%*s - Silent execution", kUsageWidth, "/Q");
}

// ---------------------------------------------------------------------------
// Top-swap report (84)

void SmiInfoChkBeforeRegister() { SetTopSwapMode(0); }

KivStatus SmiInfoChkExecute(QueueItemList* queue, u32 index) {
  if (IsStepRefused(queue, index)) {
    return KIV_SUCCESS;
  }
  // The top-swap flag is set by DetectTopSwap and cleared before registration by
  // SmiInfoChkBeforeRegister.
  if (IsFlashItemSelected(queue) && IsTopSwapMode() != 0) {
    gPrint(" - System Top Swap Mode ............. ");
    gPrint("Enabled");
    gPrint("\n");
  }
  return KIV_SUCCESS;
}

}  // namespace

// Outside manufacturing mode, or when the key has no name, the word stays all zeros; otherwise up
// to kKeyedWordSize characters are copied.
KeyedWord TakeKeyedWord(u8 key) {
  KeyedWord word = {};
  if (IsManufacturingMode() == 0) {
    return word;
  }
  const char* name = FindKeyedName(key);
  for (u32 i = 0; name != nullptr && i < kKeyedWordSize && name[i] != '\0'; i++) {
    word.Text[i] = name[i];
  }
  return word;
}

ArgRecord* NextOptionWord(ArgList* args, u32* index, const char* word, WordMatch match) {
  // An empty or null word matches nothing, which is how an empty keyed word leaves its item
  // unselected.
  if (word == nullptr || word[0] == '\0') {
    return nullptr;
  }
  const u32 length = StrLen(word);
  // Argument 0 is never searched: a start below 1 is raised to 1.
  for (u32 i = *index < 1 ? 1 : *index; i < ListCount(args); i++) {
    ArgRecord* arg = ElementAt(args, i);
    if (arg == nullptr) {
      continue;
    }
    // A prefix match needs the argument to be longer than the word: "/OEMSMI:" alone does not
    // match, "/OEMSMI:1F" does.
    const bool matches = match == WordMatch::Whole
                             ? OptionEquals(arg->Argv, word, true)
                             : StrLen(arg->Argv) > length && OptionStartsWith(arg->Argv, word, length, true);
    // On a match *index moves just past it so the next call resumes there; when nothing matches it
    // becomes the count, so later calls return null at once.
    if (matches) {
      *index = i + 1;
      return arg;
    }
  }
  *index = ListCount(args);
  return nullptr;
}

// Each whole-word match selects the item, is consumed and runs taken; the first lone-word failure
// returns at once, leaving earlier matches marked.
KivStatus TakeOptionWords(ArgList* args, QueueItem* item, const char* word, void (*taken)()) {
  u32 at = 1;
  while (ArgRecord* arg = NextOptionWord(args, &at, word, WordMatch::Whole)) {
    if (LoneOptionStatus(args) != KIV_SUCCESS) {
      return LoneOptionStatus(args);
    }
    item->Selected = 1;
    arg->Consumed = 1;
    if (taken != nullptr) {
      taken();
    }
  }
  return KIV_SUCCESS;
}

// Example: "prog /Q" has two arguments and fails; "prog rom.bin /Q" has three and passes.
KivStatus LoneOptionStatus(ArgList* args) { return ListCount(args) <= 2 ? KIV_ERR_UNKNOWN_COMMAND : KIV_SUCCESS; }

// *value is written only on success, so a failure keeps the earlier number.
bool ReadWordNumber(const char* word, u32 prefixLength, i32 minimum, i32 maximum, i32* value) {
  i32 number = 0;
  if (!ParseDecimalWhole(word + prefixLength, &number) || number < minimum || number > maximum) {
    return false;
  }
  *value = number;
  return true;
}

bool TakeWordFileName(const char* name, char* buffer, u32 size) {
  // A bounded length that reaches size means the name and its terminator do not fit: with size
  // 256, 255 characters fit and 256 do not.
  if (name == nullptr || size == 0 || BoundedTextLength(name, size) >= size) {
    return false;
  }
  // Zeroed first, so the bytes after the terminator are zero as well.
  MemSet(buffer, 0, size);
  StrCopy(buffer, name);
  return true;
}

bool IsStepRefused(QueueItemList* queue, u32 index) {
  const QueueItem* item = ElementAt(queue, index);
  return item == nullptr || ModeFilterRefuses(item->Class);
}

bool IsFlashItemSelected(QueueItemList* queue) {
  for (u32 i = 0; i < ListCount(queue); i++) {
    const QueueItem* item = ElementAt(queue, i);
    if (item != nullptr && item->FlashItem == 1 && item->Selected == 1) {
      return true;
    }
  }
  return false;
}

KivStatus DetectTopSwap(u32 smiValue, u32, u32, const void*, const void*) {
  // Only the ROM-info SMI is inspected; the other arguments are ignored.
  if (smiValue != SMI_ROM_INFO) {
    return KIV_SUCCESS;
  }
  static constexpr char kMark[] = "$BTS";
  // The mark's length without its terminator: 4 bytes.
  constexpr u32 kMarkSize = sizeof kMark - 1;
  const ByteReader buffer = SmiBufferReader();
  // The scan covers the marks that start at offsets 0 to kTopSwapLastOffset;
  // a shorter buffer is scanned to its end.
  const u64 window = kTopSwapLastOffset + u64{kMarkSize};
  ByteReader scanned;
  // When the sub-range cannot be taken, the flag is left as it was.
  if (!buffer.Sub(0, window < buffer.Size() ? window : buffer.Size(), &scanned)) {
    return KIV_SUCCESS;
  }
  u64 found = 0;
  if (scanned.Find(0, kMark, kMarkSize, &found)) {
    // This step only sets the flag; SmiInfoChkBeforeRegister clears it.
    SetTopSwapMode(1);
  }
  return KIV_SUCCESS;
}

// Returns this file's state to its start values, together with the state ResetTdrState resets.
void ResetOptionItemsState() {
  mRomIdLength = 0;
  mDelKzpItem = {};
  ResetTdrState();
}

constinit const QueueItemBehaviour kCFGItem = {
    .Parse = CFGParse,
    .Execute = CFGExecute,
    .BeforeRegister = CFGBeforeRegister,
};

constinit const QueueItemBehaviour kCheckromidcntItem = {
    .Parse = CheckromidcntParse,
    .Execute = CheckromidcntExecute,
};

// Only a Parse step; the selection is read through the pointer DefansParse binds.
constinit const QueueItemBehaviour kDefansItem = {
    .Parse = DefansParse,
};

// The record has no callbacks; the registration takes the word.
constinit const QueueItemBehaviour kDelKZPItem = {
    .AfterRegister = DelKZPAfterRegister,
    .Record = &mDelKzpItem,
};

constinit const QueueItemBehaviour kFilenameItem = {
    .Parse = FilenameParse,
    .Execute = FilenameExecute,
};

constinit const QueueItemBehaviour kGPRItem = {
    .Parse = GPRParse,
    .Execute = GPRExecute,
};

constinit const QueueItemBehaviour kJBCItem = {
    .Parse = JBCParse,
    .Execute = JBCExecute,
    .Usage = JBCUsage,
};

// Only an AfterRegister step, which sets manufacturing mode.
constinit const QueueItemBehaviour kMFGItem = {
    .AfterRegister = MFGAfterRegister,
};

constinit const QueueItemBehaviour kQuietItem = {
    .Parse = QuietParse,
    .Execute = QuietExecute,
    .Usage = QuietUsage,
};

constinit const QueueItemBehaviour kSmiInfoChkItem = {
    .Execute = SmiInfoChkExecute,
    .BeforeRegister = SmiInfoChkBeforeRegister,
};
