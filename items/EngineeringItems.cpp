// The engineering-mode items: the engineering item recognises the words
// that begin with the firmware's opening word (its keyed string, handed out
// in manufacturing mode only) and notes in a table which sub-options they
// name; each sub-item then acts on its own row.
//
// Resets asked for here (the immediate restart and the reset-control preset)
// are carried out by the core when the run has ended, after the exit hooks,
// so the flash log and the flash access are settled before the machine goes
// down.
#include "EngineeringItems.h"

#include <limits>

#include "FlashEngine.h"
#include "FlashIfc.h"
#include "GlobalItems.h"
#include "HxprCore.h"
#include "InitBiosInfo.h"
#include "ItemBehaviours.h"
#include "ItemFamily.h"
#include "KivString.h"
#include "ModeFilter.h"
#include "OptionItems.h"
#include "OptionState.h"
#include "QzRegion.h"
#include "RomFile.h"
#include "RomLayout.h"
#include "SecureFlashLib.h"
#include "SmiDataBuffer.h"
#include "UpdateFlow.h"

namespace {

// The firmware's keyed string that holds the opening word.
constexpr u8 kKeyEngineeringWord = 6;

// The rows of the sub-option table, in the table's order.
enum EngineeringRow : u8 {
  ROW_S24,
  ROW_INFO,
  ROW_QZINFO,
  ROW_NPSLP,
  ROW_ERASE,
  ROW_SFMDT,
  ROW_PRESET,
  ROW_JVC,
  ROW_R2X2,
  ENGINEERING_ROWS,
};

// Value holds what follows the sub-key, terminated: a word whose part after
// the opening word does not fit is refused.
inline constexpr u32 kValueSize = 256;

struct EngineeringSubOption {
  const char* Key;  // lower case; compared with the lower-cased rest of the word
  u8 Given;
  char Value[kValueSize];
};

constinit EngineeringSubOption mSubOptions[ENGINEERING_ROWS] = {
    {"s24", 0, {}},    {"info", 0, {}},    {"qzinfo", 0, {}}, {"npslp", 0, {}}, {"er", 0, {}},
    {"sfmdt:", 0, {}}, {"preset:", 0, {}}, {"jvc", 0, {}},    {"2x2", 0, {}},
};

// A sub-key that is recognised and does nothing but mark the run.
constexpr char kHiddenKey[] = "vumzo";

constinit KeyedWord mOpeningWord = {};
constinit u32 mMatchedCount = 0;
constinit bool mHiddenKeyGiven = false;
// The reset-control value the preset asks for; 0 when it gave none usable.
constinit u8 mResetType = 0;
// The set-method delays (units of 10 ms) the sfmdt sub-option gave.
constinit u32 mSfmdtBefore = 0;
constinit u32 mSfmdtAfter = 0;
// Set while the jvc sub-option is given; nothing reads it.
constinit u8 mEgmJvcFlag = 0;
// The argument list the information dump prints.
constinit ArgList* mDumpArgs = nullptr;

struct EngineeringMember {
  u32 ModuleId;
  EngineeringRow Row;
};

constexpr EngineeringMember kSubItems[] = {
    {Id_EGM_S24, ROW_S24},       {Id_EGM_INFO, ROW_INFO},   {Id_EGM_QZINFO, ROW_QZINFO},
    {Id_EGM_NPSLP, ROW_NPSLP},   {Id_EGM_ERASE, ROW_ERASE}, {Id_EGM_SFMDT, ROW_SFMDT},
    {Id_EGM_PRESET, ROW_PRESET}, {Id_EGM_JVC, ROW_JVC},     {Id_EGM_R2x2, ROW_R2X2},
};
static_assert(FamilyIdsUnique(kSubItems));
static_assert(sizeof kSubItems / sizeof kSubItems[0] == ENGINEERING_ROWS);

// Notes the sub-keys of one word's rest (lower case). Every row whose key
// begins the rest is given, so a rest can name more than one row.
void NoteSubKeys(const char* rest) {
  for (EngineeringSubOption& row : mSubOptions) {
    if (OptionStartsWith(rest, row.Key, StrLen(row.Key), false)) {
      const u32 keyLength = StrLen(row.Key);
      const u32 valueLength = StrLen(rest) - keyLength;  // below kValueSize: the caller checked the rest
      row.Given = 1;
      MemCopy(row.Value, rest + keyLength, valueLength);
      row.Value[valueLength] = '\0';
      mMatchedCount++;
    }
  }
  if (OptionStartsWith(rest, kHiddenKey, StrLen(kHiddenKey), false)) {
    mHiddenKeyGiven = true;
  }
}

KivStatus EGMParse(ArgList* args, QueueItem* item) {
  item->Selected = 0;
  mHiddenKeyGiven = false;
  mOpeningWord = TakeKeyedWord(kKeyEngineeringWord);
  mMatchedCount = 0;
  // Cleared before the word is looked at: a parse without the word leaves
  // no row of an earlier parse given.
  for (EngineeringSubOption& row : mSubOptions) {
    row.Given = 0;
    row.Value[0] = '\0';
  }
  if (mOpeningWord.Text[0] == '\0') {
    return KIV_SUCCESS;
  }
  const u32 wordLength = StrLen(mOpeningWord.Text);
  u32 at = 1;
  while (ArgRecord* arg = NextOptionWord(args, &at, mOpeningWord.Text, WordMatch::Prefix)) {
    const char* rest = arg->Argv + wordLength;
    if (StrLen(rest) >= kValueSize) {
      continue;  // left unconsumed: the run refuses it as an unknown option
    }
    arg->Consumed = 1;
    item->Selected = 1;
    char lowered[kValueSize] = {};
    MemCopy(lowered, rest, StrLen(rest));
    StrToLower(lowered);
    NoteSubKeys(lowered);
  }
  return KIV_SUCCESS;
}

// Marking the item exclusive here changes nothing: only the parse pass
// reads that flag, and it is over.
KivStatus EGMExecute(QueueItemList* queue, u32 index) {
  QueueItem* item = ElementAt(queue, index);
  if (item != nullptr && mMatchedCount == 0 && mHiddenKeyGiven) {
    item->Exclusive = 1;
  }
  return KIV_SUCCESS;
}

// ---------------------------------------------------------------------------
// Values of the sub-options

// The largest delay whose wait in milliseconds the platform's sleep counts.
constexpr i32 kMaxSfmdtDelay = std::numeric_limits<i32>::max() / 10;

// "<before>:<after>", each a whole decimal number of 10 ms units. Anything
// else (no colon, a sign, junk, a number past kMaxSfmdtDelay) leaves both
// delays 0: a delay is never negative or wrapped.
void ReadSfmdtDelays(const char* value) {
  mSfmdtBefore = 0;
  mSfmdtAfter = 0;
  char first[kValueSize] = {};
  u32 colon = 0;
  while (value[colon] != '\0' && value[colon] != ':') {
    colon++;
  }
  if (value[colon] != ':') {
    return;
  }
  MemCopy(first, value, colon);
  i32 before = 0;
  i32 after = 0;
  if (!ParseDecimalWhole(first, &before) || !ParseDecimalWhole(value + colon + 1, &after) || before < 0 || after < 0 ||
      before > kMaxSfmdtDelay || after > kMaxSfmdtDelay) {
    return;
  }
  mSfmdtBefore = static_cast<u32>(before);
  mSfmdtAfter = static_cast<u32>(after);
}

// A hexadecimal byte, "0x" in front allowed; 0 (no valid reset) for anything
// that is not one, so a longer number never wraps to a valid reset value.
u8 ReadResetType(const char* value) {
  if (value[0] == '0' && value[1] == 'x') {
    value += 2;
  }
  u32 number = 0;
  if (value[0] == '\0' || !ParseNumber(value, &number, 16) || number > 0xFF) {
    return 0;
  }
  return static_cast<u8>(number);
}

// ---------------------------------------------------------------------------
// The information dump

constexpr char kRule[] = "====================================================================\n";

void PrintHoleRows(const char* label, const char* listName, const RomHoleRecord* rows, u32 count) {
  for (u32 i = 0; i < count; i++) {
    gPrint("%s", kRule);
    gPrint("%s Rom Hole GUID : ", label);
    PrintGuid(&rows[i].Name);
    gPrint("%s Rom Hole Count : L%02d\n", label, static_cast<int>(i));
    gPrint("%s[%d].Size = %X\n", listName, static_cast<int>(i), rows[i].Size);
    gPrint("%s[%d].RomOffset = %X\n", listName, static_cast<int>(i), rows[i].RomOffset);
  }
  gPrint("%s", kRule);
}

void PrintSlpRows(bool present, const char* label, const char* listName, const RomHoleRecord* rows,
                  const char* absent) {
  if (present) {
    for (u32 i = 0; i < kSlpHoleRows; i++) {
      gPrint("%s", kRule);
      gPrint("%s SLP2.0 Rom Hole GUID : ", label);
      PrintGuid(&rows[i].Name);
      gPrint("%s[%d].Size = %X\n", listName, static_cast<int>(i), rows[i].Size);
      gPrint("%s[%d].RomOffset = %X\n", listName, static_cast<int>(i), rows[i].RomOffset);
    }
  } else {
    gPrint("%s", absent);
  }
  gPrint("%s", kRule);
}

u32 StoredRows(u32 count) { return count < kRomHoleRows ? count : kRomHoleRows; }

KivStatus PrintDebugInfo(QueueItemList*, u32) {
  gPrint("%s", kRule);
  gPrint("Develop Version : %s\n", KIV_LINUX_OR_UEFI("5.13.00.2101.RC01", "5.13.00.2000.RC01"));
  gPrint("%s", kRule);
  gPrint("gSmiPort: 0x%x\n", static_cast<unsigned>(gSmiPort));
  gPrint("Hxpr_Ver = 0x%x\n", static_cast<unsigned>(GetHxprVersion()));
  ArgList* args = mDumpArgs != nullptr ? mDumpArgs : &gArgList;
  for (u32 i = 0; i < ListCount(args); i++) {
    const ArgRecord* arg = ElementAt(args, i);
    gPrint("ArgList[%d].Argv = %s\n", static_cast<int>(i), arg != nullptr ? arg->Argv : "");
  }
  const BlockInfo* blocks = BlockTableRows();
  for (u32 i = 0; blocks != nullptr && i < BlockTableRowCount(); i++) {
    const BlockInfo row = blocks[i];
    gPrint("[%04d]BlockInfo.Type = %02x | StAddr = %08X | BlockSize = %08X\n", static_cast<int>(i),
           static_cast<unsigned>(row.Type), row.StAddr, row.BlockSize);
  }
  gPrint("%s", kRule);

  const u8* system = GetSystemRomImage();
  if (system != nullptr && GetSystemRomReadStatus() == KIV_SUCCESS) {
    (void)FindSystemRomHoles(system);  // the count is printed whatever the hole check says
  }
  const u8* file = GetRomImageData();
  if (file != nullptr) {
    (void)FindFileRomHoles(file);
  }
  const u32 systemHoles = system != nullptr ? GetSystemRomHoleCount() : 0;
  const u32 fileHoles = file != nullptr ? GetFileRomHoleCount() : 0;
  gPrint("System RomHole = %d, RomFile RomHole = %d\n", static_cast<int>(systemHoles), static_cast<int>(fileHoles));
  const RomHoleRecord* table = GetRomHoleTable();
  PrintHoleRows("System", "QEL_SysRHRECList", table, StoredRows(systemHoles));
  PrintHoleRows("RomFile", "QEL_RomFileRHRECList", table + kFileRomHoleFirstRow, StoredRows(fileHoles));
  PrintSlpRows(system != nullptr && SystemHasSlpHoles() != 0, "System", "QEL_SysSLPRHRECList", GetSystemSlpHoleTable(),
               "SysRom no any SLP 2.0 Rom Hole.\n");
  PrintSlpRows(file != nullptr && FileHasSlpHoles() != 0, "Rom File", "QEL_RomFileSLPRHRECList", GetFileSlpHoleTable(),
               "Rom File no any SLP 2.0 Rom Hole.\n");
  return KIV_SUCCESS;
}

// ---------------------------------------------------------------------------
// The sub-items

void RunEgmPresetReset() {
  (void)DisableFlash();  // giving the flash back cannot stop the reset
  switch (mResetType) {
    case kResetControlSoft:
      gPrint("0x4 Soft Reset.\n");
      break;
    case kResetControlHard:
      gPrint("0x6 Hard Reset.\n");
      break;
    case kResetControlGlobal:
      gPrint("0xE Global Reset.\n");
      break;
    default:
      gPrint("Please enter a valid value. \"0x4, 0x6, 0xe\"\n");
      return;
  }
  RequestMachineReset(MachineReset::ResetControl, mResetType, mSubOptions[ROW_PRESET].Key);
}

KivStatus SubItemParse(ArgList* args, QueueItem* item) {
  const EngineeringMember* member = FindFamilyMember(kSubItems, item->ModuleId);
  if (member == nullptr) {
    return KIV_SUCCESS;
  }
  const EngineeringSubOption& row = mSubOptions[member->Row];
  item->Selected = row.Given;
  switch (member->Row) {
    case ROW_INFO:
      mDumpArgs = args;
      break;
    case ROW_NPSLP:
      SetSkipSlpPreserve(0);
      break;
    case ROW_SFMDT:
      SetSfmdtBeforeDelay(0);
      SetSfmdtAfterDelay(0);
      if (row.Given != 0) {
        ReadSfmdtDelays(row.Value);
      }
      break;
    case ROW_PRESET:
      mResetType = 0;
      if (row.Given != 0 && row.Value[0] != '\0') {
        mResetType = ReadResetType(row.Value);
      }
      break;
    case ROW_JVC:
      if (row.Given != 0) {
        mEgmJvcFlag = 1;
      }
      break;
    case ROW_R2X2:
      item->Selected = 0;
      break;
    default:
      break;
  }
  return KIV_SUCCESS;
}

KivStatus SubItemExecute(QueueItemList* queue, u32 index) {
  const QueueItem* item = ElementAt(queue, index);
  const EngineeringMember* member = item != nullptr ? FindFamilyMember(kSubItems, item->ModuleId) : nullptr;
  if (member == nullptr) {
    return KIV_SUCCESS;
  }
  switch (member->Row) {
    case ROW_S24:
      RequestMachineReset(MachineReset::Reboot, 0, mSubOptions[ROW_S24].Key);
      return KIV_SUCCESS;
    case ROW_INFO:
      return PrintDebugInfo(queue, index);
    case ROW_QZINFO:
      // The answers are for the engineer to read; none of them stops the run.
      (void)HXPR_QZR_Load();
      if (!HXPR_QZ_Sorrel_CheckSupport()) {
        (void)HXPR_QZ_CheckSupport();
      }
      return KIV_SUCCESS;
    case ROW_NPSLP:
      SetSkipSlpPreserve(1);
      return KIV_SUCCESS;
    case ROW_ERASE:
      gPrint(" EGM Erase Enable.\n");
      gFlashEngineSettings.StepMask = FLASH_STEP_ERASE;
      return KIV_SUCCESS;
    case ROW_SFMDT:
      SetSfmdtBeforeDelay(mSfmdtBefore);
      SetSfmdtAfterDelay(mSfmdtAfter);
      return KIV_SUCCESS;
    case ROW_PRESET:
      return AppendExitAction(RunEgmPresetReset, "preset:");
    case ROW_JVC:
      mEgmJvcFlag = 0;
      return KIV_SUCCESS;
    case ROW_R2X2:
    case ENGINEERING_ROWS:
      break;
  }
  return KIV_SUCCESS;
}

// The sub-items list no usage lines.
void SubItemUsage(int, u32) {}

// The sfmdt sub-item forgets the delays of an earlier run; the 2x2 sub-item
// lets the runtime regions be flashed unless the platform says otherwise
// later.
void SubItemBeforeRegister() {
  mSfmdtBefore = 0;
  mSfmdtAfter = 0;
  SetRuntimeFlashUnavailable(0);
}

}  // namespace

void ResetEngineeringState() {
  for (EngineeringSubOption& row : mSubOptions) {
    row.Given = 0;
    row.Value[0] = '\0';
  }
  mOpeningWord = {};
  mMatchedCount = 0;
  mHiddenKeyGiven = false;
  mResetType = 0;
  mSfmdtBefore = 0;
  mSfmdtAfter = 0;
  mEgmJvcFlag = 0;
  mDumpArgs = nullptr;
}

constinit const QueueItemBehaviour kEngineeringItem = {
    .Parse = EGMParse,
    .Execute = EGMExecute,
    .Usage = SubItemUsage,
};

constinit const QueueItemBehaviour kEngineeringItems = {
    .Parse = SubItemParse,
    .Execute = SubItemExecute,
    .Usage = SubItemUsage,
    .BeforeRegister = SubItemBeforeRegister,
};
