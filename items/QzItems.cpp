// The QZ items: the chipset's QZ regions outside the BIOS region, updated by
// the platform firmware through the QZ region requests. Three take their
// words from the region tables the firmware publishes (the regions from the
// ROM file, WRM, RXN recovery at the next boot); three send QZ data with
// "/QZUL" (a data file at run time, the ROM file's QZ part or a QZ file as a
// capsule). None writes the flash itself.
#include "QzItems.h"

#include <string.h>

#include "ByteReader.h"
#include "ConsoleOutput.h"
#include "FileHub.h"
#include "HxprCore.h"
#include "ItemBehaviours.h"
#include "ItemFamily.h"
#include "Jept.h"
#include "JeptRecords.h"
#include "KivString.h"
#include "ModeFilter.h"
#include "OptionItems.h"
#include "OptionState.h"
#include "Progress.h"
#include "QzImage.h"
#include "QzRegion.h"
#include "RegionDescriptors.h"
#include "RomFile.h"
#include "SecureFlashLib.h"
#include "UpdateFlow.h"
#include "UsageScreens.h"

namespace {

using QzStep = KivStatus (*)();

constexpr u32 kRegionSlots = 4;  // items 70 and 71
constexpr u32 kFileSlots = 5;    // items 72 to 75
constexpr u32 kFourthSlot = 3;

constexpr char kCapsuleWord[] = "/CAPSULE";
constexpr char kRecoveryWord[] = "/RECOVERY";
constexpr char kQzWord[] = "/QZ";
constexpr char kQzulWord[] = "/QZUL";
constexpr char kQzulPrefix[] = "/QZUL:";
constexpr u32 kQzulPrefixLength = sizeof kQzulPrefix - 1;
constexpr u32 kUsageWordWidth = 11;
constexpr u8 kPolicyRecovery = 0x01;

// A row's option word: "/" and the row's command, up to its first NUL.
constexpr u32 kCommandLength = sizeof QzBlockEntry::Cmd;
struct RowWord {
  char Text[kCommandLength + 2];
};

RowWord WordOf(const char* command) {
  RowWord word = {};
  word.Text[0] = '/';
  const u32 length = command != nullptr ? BoundedTextLength(command, kCommandLength) : 0;
  if (length != 0) {
    MemCopy(word.Text + 1, command, length);
  }
  return word;
}

// True when the argument is the row's word. A row without a command has no
// word: a lone "/" selects nothing.
bool IsRowWord(const char* argument, const char* command) {
  if (argument == nullptr || command == nullptr || command[0] == '\0') {
    return false;
  }
  return OptionEquals(argument, WordOf(command).Text, true);
}

// Every argument from index 1 that is word (case ignored).
bool HasWord(ArgList* args, const char* word) {
  u32 at = 1;
  return NextOptionWord(args, &at, word, WordMatch::Whole) != nullptr;
}

void ConsumeFirstArgument(ArgList* args) {
  if (ArgRecord* first = ElementAt(args, 1); first != nullptr) {
    first->Consumed = 1;
  }
}

// The file names the items keep: the buffer of 256 bytes holds at most 255
// characters and the terminator; a longer name is refused (TakeWordFileName).
struct FileName {
  char Text[kQzFileNameSize];
};

[[nodiscard]] bool TakeFileName(FileName* name, const char* text) {
  return TakeWordFileName(text, name->Text, sizeof name->Text);
}

bool IsOvtPlatform() { return IsOvtFaultTolerantMode() != 0 || IsOvtNormalMode() != 0; }

// Runs the filled slots in order; the first failure ends the sequence.
KivStatus RunSlots(const QzStep* slots, u32 count) {
  for (u32 i = 0; i < count; i++) {
    if (slots[i] == nullptr) {
      continue;
    }
    if (const KivStatus status = slots[i](); status != KIV_SUCCESS) {
      return status;
    }
  }
  return KIV_SUCCESS;
}

// A selection array of one byte per row, zeroed. The one of an earlier
// parse goes first, so that a run parsed again does not keep it twice.
[[nodiscard]] bool AllocateSelection(u8** selection, u32 rows) {
  FreeAndForget(selection);
  *selection = static_cast<u8*>(MemAlloc(rows > 0 ? rows : 1));
  if (*selection == nullptr) {
    return false;
  }
  memset(*selection, 0, rows > 0 ? rows : 1);
  return true;
}

// Each record stands in an aligned slot of its own (the records are packed).
struct alignas(8) ItemSlot {
  QueueItem Item;
};

// ---------------------------------------------------------------------------
// Item 70: the selected QZ regions from the ROM file

struct QzrfState {
  u16 Count;
  u8* Selection;
  u8 EntireUpdate;
  u32 UpdateSize;
  u8* Gathered;  // the OVT platforms' QZ data, gathered from the table's rows
  QzStep Slots[kRegionSlots];
};

constinit QzrfState mQzrf = {};
constinit ItemSlot mQzrfRecord = {};

u64 JeptBitOfType(u8 type) {
  switch (type) {
    case 1:
      return HXPR_JEPT_PDR;
    case 2:
      return HXPR_JEPT_GBER;
    case QZ_REGION_QZR:
      return HXPR_JEPT_QZR;
    case QZ_REGION_OPR:
      return HXPR_JEPT_OPR;
    default:
      return 0;
  }
}

KivStatus LoadRegionTableOptions(ArgList* args, QueueItem* item) {
  mQzrf.UpdateSize = 0;
  item->Selected = 0;
  if (ModeFilterRefuses(item->Class) || HasRxnRegions() != 0 || HasWrmRegions() != 0) {
    return KIV_SUCCESS;
  }
  mQzrf.Count = GetQzBlockCount();
  if (mQzrf.Count == 0) {
    return KIV_SUCCESS;
  }
  if (!AllocateSelection(&mQzrf.Selection, mQzrf.Count)) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  for (u32 i = 1; i < ListCount(args); i++) {
    ArgRecord* arg = ElementAt(args, i);
    for (u32 j = 0; arg != nullptr && j < mQzrf.Count; j++) {
      if (!IsRowWord(arg->Argv, GetQzBlockCommand(j))) {
        continue;
      }
      arg->Consumed = 1;
      item->Selected = 1;
      mQzrf.Selection[j] = 1;
      if (const u64 bit = JeptBitOfType(GetQzBlockType(j)); bit != 0) {
        AddJeptCommand(bit);
      }
    }
  }
  BindQzrfSelected(&item->Selected);
  return KIV_SUCCESS;
}

KivStatus QzrfSizeCheck(i16 sizeComparison) { return sizeComparison != 0 ? KIV_ERR_ROM_SIZE_MISMATCH : KIV_SUCCESS; }

KivStatus QzrfImageCheck() {
  return IsOvtPlatform() || IsFullFlashImage() != 0 ? KIV_SUCCESS : KIV_ERR_QZ_DATA_ANALYSIS;
}

void QzrfProgress(u32 offset, u32 total, u32 chunk) {
  PrintStepProgress(
      IsOvtPlatform() ? " Loading The Firmware Data To BIOS .. " : " Loading The QZ Data To BIOS ........ ", offset,
      total, chunk);
}

// The QZ data of an OVT platform: the bytes of every row but the BIOS
// region's, from the ROM file at the row's address, one after the other in
// table order. KIV_ERR_ROM_IMAGE_INVALID when a row lies outside the file.
KivStatus GatherOvtData(const u8** data, u32* size) {
  UseQzBlockTableSize();
  u64 sum = 0;
  for (u32 j = 0; j < mQzrf.Count; j++) {
    if (GetQzBlockType(j) != QZ_REGION_BIOS) {
      sum += GetQzBlockSize(j);
    }
  }
  if (sum > 0xFFFFFFFFu) {
    return KIV_ERR_ROM_IMAGE_INVALID;
  }
  FreeAndForget(&mQzrf.Gathered);
  mQzrf.Gathered = static_cast<u8*>(MemAlloc(sum > 0 ? static_cast<u32>(sum) : 1));
  if (mQzrf.Gathered == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  memset(mQzrf.Gathered, 0, sum > 0 ? static_cast<size_t>(sum) : 1);
  const ByteReader file(GetRomFileData(), GetRomFileSize());
  u64 at = 0;
  for (u32 j = 0; j < mQzrf.Count; j++) {
    if (GetQzBlockType(j) == QZ_REGION_BIOS) {
      continue;
    }
    const u32 length = GetQzBlockSize(j);
    if (!file.ReadBytes(GetQzBlockAddress(j), mQzrf.Gathered + at, length)) {
      return KIV_ERR_ROM_IMAGE_INVALID;
    }
    at += length;
  }
  *data = mQzrf.Gathered;
  *size = static_cast<u32>(sum);
  return KIV_SUCCESS;
}

// Whether block j of the table is committed, and its region type: only the
// selected blocks other than the BIOS region are.
bool IsCommitted(u32 j, u8* type) {
  *type = GetQzBlockType(j);
  return mQzrf.Selection != nullptr && mQzrf.Selection[j] == 1 && *type != QZ_REGION_BIOS;
}

KivStatus SendQzDataToFirmware() {
  const bool opened = OpenQzUpdate();
  (void)BeginQzUpdate();
  if (!opened) {
    return GetQzError();
  }
  const u8* data = nullptr;
  u32 size = 0;
  if (IsOvtPlatform()) {
    if (const KivStatus status = GatherOvtData(&data, &size); status != KIV_SUCCESS) {
      return status;
    }
  } else {
    data = GetQzImageData();
    size = GetQzImageSize();
  }
  if (IsQzInfoMode3()) {
    data = GetRomFileData();
    size = GetRomFileSize();
  }
  mQzrf.UpdateSize = size;
  if (!UpdateQzBlocks(data, size, QzrfProgress)) {
    return GetQzError();
  }
  // The firmware writes a region at its commit: the commits are writes of
  // the run (BeginUpdateWrite), and a stop after the first waits for the
  // run's last write.
  BeginUpdateWrite();
  u8 type = 0;
  for (u32 j = 0; j < mQzrf.Count; j++) {
    if (IsCommitted(j, &type)) {
      if (const KivStatus status = CommitQzRegion(type); status != KIV_SUCCESS) {
        return status;
      }
    }
  }
  (void)FinishQzUpdate();
  (void)CloseQzUpdate();
  KivStatus status = GetQzError();
  if (status != KIV_SUCCESS) {
    // Every region was written; only the end of the update failed. The
    // report says what was done, and that the firmware failed, not that it
    // lacks the update.
    for (u32 j = 0; j < mQzrf.Count; j++) {
      if (IsCommitted(j, &type)) {
        gPrint(" - Update success for %s.\n", QzRegionName(type));
      }
    }
    status = KIV_ERR_QZ_REFLASH;
  }
  PrintPowerOffWarning();
  return status;
}

KivStatus InitQzEntireStep() {
  if (InitQzEntire()) {
    mQzrf.EntireUpdate = 1;
    mQzrf.Slots[kFourthSlot] = SendQzDataToFirmware;
    return KIV_SUCCESS;
  }
  mQzrf.EntireUpdate = 0;
  mQzrf.Slots[kFourthSlot] = nullptr;
  return GetQzError();
}

KivStatus QzrfExecute(QueueItemList* queue, u32 index) {
  if (IsStepRefused(queue, index) || IsCapsuleOrRecoverySelected()) {
    return KIV_SUCCESS;
  }
  return RunSlots(mQzrf.Slots, kRegionSlots);
}

KivStatus QzrfAfterRegister(QueueItemList*, KivStatus registered) {
  mQzrf.UpdateSize = 0;
  SetQzRegionTableLoaded(LoadQzBlockTable() ? 1 : 0);
  mQzrf.Count = GetQzBlockCount();
  mQzrf.Slots[0] = nullptr;
  mQzrf.Slots[1] = nullptr;
  mQzrf.Slots[2] = InitQzEntireStep;
  mQzrf.Slots[kFourthSlot] = nullptr;
  RegionDescriptorTable[REGION_QZ] = {
      .RomIdCheck = QzrfSizeCheck,
      .Prepare = QzrfImageCheck,
      .Selected = &mQzrfRecord.Item.Selected,
      .NeedQzSplit = 1,
      .NeedPassword = 1,
  };
  return registered;
}

// ---------------------------------------------------------------------------
// Item 71: WRM

struct QzwrmfState {
  u16 QzCount;
  u16 Count;
  u8* Selection;
  u8 DataUpload;
  u32 UpdateSize;
};

constinit QzwrmfState mWrm = {};
constinit ItemSlot mWrmRecord = {};

constexpr char kWrmCommandLabel[] = " Loading The WRM command to BIOS .... ";

// A usage line of a table row: the upper-cased word, then the row's
// description and the suffix.
void PrintRowUsage(const char* command, const char* description, const char* suffix) {
  RowWord word = WordOf(command);
  StrToUpper(word.Text);
  PrintBoxLine("%*s - %s%s.", kUsageWordWidth, word.Text, description != nullptr ? description : "", suffix);
}

KivStatus QzwrmfParse(ArgList* args, QueueItem* item) {
  mWrm.UpdateSize = 0;
  item->Selected = 0;
  if (ModeFilterRefuses(item->Class) || mWrm.Count == 0) {
    return KIV_SUCCESS;
  }
  if (!AllocateSelection(&mWrm.Selection, mWrm.Count)) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  mWrm.DataUpload = 0;
  for (u32 i = 1; i < ListCount(args); i++) {
    ArgRecord* arg = ElementAt(args, i);
    for (u32 j = 0; arg != nullptr && j < mWrm.Count; j++) {
      if (!IsRowWord(arg->Argv, GetSecondBlockCommand(j))) {
        continue;
      }
      arg->Consumed = 1;
      item->Selected = 1;
      mWrm.Selection[j] = 1;
      if (GetSecondBlockCode(j) == 0) {
        mWrm.DataUpload = 1;
      }
    }
  }
  BindQzwrmfSelected(&item->Selected);
  return KIV_SUCCESS;
}

void QzwrmfUsage(int part, u32 index) {
  if (part != 0 || mWrm.Count == 0 || IsStepRefused(&gQueueItemList, index)) {
    return;
  }
  for (u32 j = 0; j < mWrm.Count; j++) {
    PrintRowUsage(GetSecondBlockCommand(j), GetSecondBlockDescription(j), "");
  }
}

void WrmDataProgress(u32 offset, u32 total, u32 chunk) {
  PrintStepProgress(" Loading The WRM Data To BIOS ....... ", offset, total, chunk);
}

KivStatus UploadWrmPart() {
  u64 sum = 0;
  for (u32 j = 0; j < mWrm.QzCount; j++) {
    if (GetQzBlockType(j) != QZ_REGION_BIOS) {
      sum += GetQzBlockSize(j);
    }
  }
  const u32 size = GetRomFileSize() < sum ? GetRomFileSize() : GetQzImageSize();
  // The data come from the QZ part: a size past it would read beyond it.
  if (size > GetQzImageSize()) {
    return KIV_ERR_ROM_IMAGE_INVALID;
  }
  mWrm.UpdateSize = size;
  if (!BeginWrmUpdate(size) || !UploadWrmData(GetQzImageData(), size, WrmDataProgress)) {
    return GetQzError();
  }
  return CommitWrmRegion() ? KIV_SUCCESS : GetQzError();
}

KivStatus SendWrmCommand() {
  if (mWrm.DataUpload != 0) {
    if (const KivStatus status = UploadWrmPart(); status != KIV_SUCCESS) {
      return status;
    }
  }
  u32 mask = 0;
  for (u32 j = 0; mWrm.Selection != nullptr && j < mWrm.Count; j++) {
    if (mWrm.Selection[j] == 1) {
      mask |= GetSecondBlockCode(j);
    }
  }
  gPrint("%s\r", kWrmCommandLabel);
  (void)FinishWrmUpdate();
  if (!SendWrmCommandMask(mask)) {
    return GetQzError();
  }
  gPrint("%s%s\n", kWrmCommandLabel, "Done");
  if (mask != 0) {
    gPrint(" Ready to enter WRM T-1 stage.\n");
  }
  if (!FinishWrmUpdate()) {
    return GetQzError();
  }
  PrintPowerOffWarning();
  return KIV_SUCCESS;
}

constexpr QzStep kWrmSlots[kRegionSlots] = {nullptr, nullptr, NoStep, SendWrmCommand};

KivStatus QzwrmfExecute(QueueItemList* queue, u32 index) {
  if (IsStepRefused(queue, index) || IsCapsuleOrRecoverySelected()) {
    return KIV_SUCCESS;
  }
  return RunSlots(kWrmSlots, kRegionSlots);
}

KivStatus QzwrmfAfterRegister(QueueItemList*, KivStatus registered) {
  mWrm.QzCount = GetQzBlockCount();
  if (IsWrmSupported()) {
    mWrm.Count = 0;
    SetWrmRegionsPresent(0);
    if (LoadSecondBlockTable()) {
      mWrm.Count = GetSecondBlockCount();
      if (mWrm.Count != 0) {
        SetWrmRegionsPresent(1);
      }
    }
  }
  RegionDescriptorTable[REGION_WRM] = {
      .Selected = &mWrmRecord.Item.Selected,
      .NeedQzSplit = 1,
      .NeedPassword = 1,
  };
  return registered;
}

// ---------------------------------------------------------------------------
// Item 72: RXN recovery at the next boot

struct RxnState {
  u16 Count;
  u8* Selection;
  FileName Name;
  u8* Data;  // the hub's
  u32 Size;
  const char* RefusedOption;  // the argument that ended the parse with 202
};

constinit RxnState mRxn = {};
constinit ItemSlot mRxnRecord = {};

// A region word or "/QZ": argument 1 becomes the file to recover from (and
// the run's ROM file when it has none).
[[nodiscard]] bool TakeRecoveryFile(ArgList* args) {
  const ArgRecord* first = ElementAt(args, 1);
  const char* name = first != nullptr ? first->Argv : nullptr;
  if (!TakeFileName(&mRxn.Name, name)) {
    return false;
  }
  if (GetRomFileName() == nullptr) {
    SetRomFileName(name);
  }
  return true;
}

KivStatus RefuseRuntimeOption(const char* option) {
  mRxn.RefusedOption = option;
  gReport = ReportRxnRuntimeOption;
  return KIV_ERR_RXN_RECOVERY_ONLY;
}

KivStatus QZRXNRBinParse(ArgList* args, QueueItem* item) {
  item->Selected = 0;
  memset(&mRxn.Name, 0, sizeof mRxn.Name);
  mRxn.Size = 0;
  if (ModeFilterRefuses(item->Class) || mRxn.Count == 0) {
    return KIV_SUCCESS;
  }
  if (!AllocateSelection(&mRxn.Selection, mRxn.Count)) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  const bool recovery = HasWord(args, kRecoveryWord);
  for (u32 i = 1; i < ListCount(args); i++) {
    ArgRecord* arg = ElementAt(args, i);
    for (u32 k = 0; arg != nullptr && k < mRxn.Count; k++) {
      const bool regionWord = IsRowWord(arg->Argv, GetRxnRecoveryCommand(k));
      if (!regionWord && !OptionEquals(arg->Argv, kQzWord, true)) {
        continue;
      }
      if (!TakeRecoveryFile(args)) {
        return KIV_ERR_FILE_OPEN;
      }
      if (!recovery) {
        item->Selected = 0;
        return RefuseRuntimeOption(arg->Argv);
      }
      arg->Consumed = 1;
      const u8 type = GetRxnRecoveryType(k);
      // "/QZ" takes every row but those of types 4 and 5.
      if (regionWord || (type != QZ_REGION_OPR && type != QZ_REGION_BIOS)) {
        item->Selected = 1;
        mRxn.Selection[k] = 1;
      }
    }
  }
  BindQzrxnrBinSelected(&item->Selected);
  return KIV_SUCCESS;
}

KivStatus RxnVolumeCheck(i16) { return GetRxnRecoveryVolumeSize() == 0 ? KIV_ERR_RXN_IMAGE_INVALID : KIV_SUCCESS; }

KivStatus LoadRxnRecoveryFile() { return LoadWholeFile(mRxn.Name.Text, &mRxn.Data, &mRxn.Size); }

KivStatus RequestRxnRecovery() {
  (void)LoadQzRegionInfo();
  // A refused open is no failure of its own: it stays in the QZ error, and
  // the begin and the upload after it give the item's answer.
  (void)OpenQzUpdate();
  SecureFlashPolicy policy = {};
  if (!CopyFlashPolicy(&policy)) {
    return KIV_ERR_SECURE_FLASH_POLICY;
  }
  const u8 methods = policy.BootBlockMethods;
  if ((methods & kPolicyRecovery) == 0) {
    return KIV_ERR_SECURE_FLASH_POLICY_UNSUPPORTED;
  }
  u32 mask = 0;
  for (u32 k = 0; mRxn.Selection != nullptr && k < mRxn.Count; k++) {
    const u8 type = GetRxnRecoveryType(k);
    // A type past the mask's bits has none to set.
    if (mRxn.Selection[k] == 1 && type < 32) {
      mask |= 1u << type;
    }
  }
  // A firmware that refuses the mask would recover nothing it was asked to.
  if (!SendRxnRecoveryMask(mask)) {
    return KIV_ERR_RXN_RECOVERY_INFO;
  }
  NoteSecureSection(SECURE_METHOD_RECOVERY, SECURE_SECTION_BOOT_BLOCK, mRxn.Name.Text, mRxn.Size);
  return KIV_SUCCESS;
}

constexpr QzStep kRxnSlots[kFileSlots] = {LoadRxnRecoveryFile, nullptr, nullptr, nullptr, RequestRxnRecovery};

KivStatus QZRXNRBinExecute(QueueItemList* queue, u32 index) {
  if (IsStepRefused(queue, index)) {
    return KIV_SUCCESS;
  }
  return RunSlots(kRxnSlots, kFileSlots);
}

void QZRXNRBinUsage(int part, u32 index) {
  if (part != 0 || IsStepRefused(&gQueueItemList, index)) {
    return;
  }
  for (u32 k = 0; k < mRxn.Count; k++) {
    if (GetRxnRecoveryType(k) != QZ_REGION_BIOS) {
      PrintRowUsage(GetRxnRecoveryCommand(k), GetRxnRecoveryDescription(k), " (recovery mode)");
    }
  }
}

KivStatus QzrxnrBinAfterRegister(QueueItemList*, KivStatus registered) {
  SetRxnRegionsPresent(0);
  mRxn.Count = 0;
  if (IsQzRxnMode() && LoadRxnRecoveryTable()) {
    mRxn.Count = GetRxnRecoveryCount();
    if (mRxn.Count != 0) {
      SetRxnRegionsPresent(1);
    }
  }
  RegionDescriptorTable[REGION_RXN_QZ_RECOVERY] = {
      .RomIdCheck = RxnVolumeCheck,
      .Selected = &mRxnRecord.Item.Selected,
  };
  return registered;
}

// ---------------------------------------------------------------------------
// Items 73 to 75: "/QZUL"

struct QzulFile {
  FileName Name;
  u8* Data;  // the hub's
  u32 Size;
};

constinit QzulFile mLocal = {};        // item 73
constinit QzulFile mCapsuleFile = {};  // item 75
constinit ItemSlot mCapsuleFileRecord = {};

// The progress of the three uploads, one accumulator each.
enum QzulUpload : u8 { kLocalUpload, kDataCapsuleUpload, kFileCapsuleUpload, kUploadCount };
constinit u32 mProgressDone[kUploadCount] = {};

u32 UploadSize(QzulUpload upload) {
  switch (upload) {
    case kLocalUpload:
      return mLocal.Size;
    case kDataCapsuleUpload:
      return GetQzImageSize();
    default:
      return mCapsuleFile.Size;
  }
}

// Before each chunk: the chunk's offset and the share of the data sent with
// it, which counts whole chunks, so a last short chunk shows more than 100.
template <QzulUpload U>
void QzulProgress(u32 offset, u32, u32 chunk) {
  constexpr const char* kLabel = " Loading The QZ Local data to BIOS .. ";
  const u32 size = UploadSize(U);
  if (size == 0) {
    return;
  }
  if (offset == kQzProgressEnd) {
    gPrint("%s%s                \n", kLabel, "Done");
    return;
  }
  mProgressDone[U] += chunk;
  gPrint("%s0x%08lX (%d%%) \r", kLabel, static_cast<unsigned long>(offset),
         static_cast<int>(u64{mProgressDone[U]} * 100 / size));
}

void QzLocalDataProgress(u32 offset, u32 total, u32 chunk) { QzulProgress<kLocalUpload>(offset, total, chunk); }
void QzDataCapsuleProgress(u32 offset, u32 total, u32 chunk) { QzulProgress<kDataCapsuleUpload>(offset, total, chunk); }
void QzFileCapsuleProgress(u32 offset, u32 total, u32 chunk) { QzulProgress<kFileCapsuleUpload>(offset, total, chunk); }

void ClearQzulFile(QzulFile* file) {
  memset(&file->Name, 0, sizeof file->Name);
  file->Data = nullptr;
  file->Size = 0;
}

// A "/QZUL:" word with a name after it: the name (false when too long), with
// the word and argument 1 consumed.
bool IsQzulFileWord(const char* word) {
  return word != nullptr && StrLen(word) > kQzulPrefixLength &&
         OptionStartsWith(word, kQzulPrefix, kQzulPrefixLength, true);
}

KivStatus QzulParse(ArgList* args, QueueItem* item) {
  ClearQzulFile(&mLocal);
  item->Selected = 0;
  if (ModeFilterRefuses(item->Class) || HasRxnRegions() != 0) {
    return KIV_SUCCESS;
  }
  bool capsule = false;
  for (u32 i = 1; i < ListCount(args); i++) {
    ArgRecord* arg = ElementAt(args, i);
    if (arg == nullptr) {
      continue;
    }
    if (OptionEquals(arg->Argv, kCapsuleWord, true)) {
      item->Selected = 0;
      capsule = true;
    } else if (IsQzulFileWord(arg->Argv)) {
      if (!TakeFileName(&mLocal.Name, arg->Argv + kQzulPrefixLength)) {
        return KIV_ERR_FILE_OPEN;
      }
      if (!capsule) {
        AddJeptCommand(HXPR_JEPT_QZUL);
        item->Selected = 1;
      }
      arg->Consumed = 1;
      ConsumeFirstArgument(args);
    }
  }
  return KIV_SUCCESS;
}

KivStatus LoadQzulFile() { return LoadWholeFile(mLocal.Name.Text, &mLocal.Data, &mLocal.Size); }

KivStatus UpdateQzLocalData() {
  (void)LoadQzRegionInfo();
  // A refused open is no failure of its own: it stays in the QZ error, and
  // the begin and the upload after it give the item's answer.
  (void)OpenQzUpdate();
  if (!BeginQzUpdateWithSize(mLocal.Size) || !UploadQzBuffer(mLocal.Data, mLocal.Size, QzLocalDataProgress)) {
    return GetQzError();
  }
  gPrint(" - Update QZUL....\r");
  if (const KivStatus status = ApplyQzLocalUpdate(); status != KIV_SUCCESS) {
    return status;
  }
  gPrint(" - Update success for QZUL.\n");
  (void)FinishQzUpdate();
  (void)CloseQzUpdate();
  const KivStatus status = GetQzError();
  if (status == KIV_SUCCESS) {
    PrintPowerOffWarning();
  }
  return status;
}

constexpr QzStep kQzulSlots[kFileSlots] = {LoadQzulFile, nullptr, nullptr, nullptr, UpdateQzLocalData};

KivStatus QzulExecute(QueueItemList* queue, u32 index) {
  if (IsStepRefused(queue, index) || IsCapsuleOrRecoverySelected()) {
    return KIV_SUCCESS;
  }
  return RunSlots(kQzulSlots, kFileSlots);
}

// The capsule items' upload: the begin, the data, and the capsule noted for
// secure flash; the flash is changed at the next boot.
using CapsuleBegin = KivStatus (*)(u32 size);
KivStatus SendCapsule(CapsuleBegin begin, const u8* data, u32 size, QzProgress progress) {
  (void)LoadQzRegionInfo();
  // A refused open is no failure of its own: it stays in the QZ error, and
  // the begin and the upload after it give the item's answer.
  (void)OpenQzUpdate();
  if (const KivStatus status = begin(size); status != KIV_SUCCESS) {
    return status;
  }
  if (!UploadQzBuffer(data, size, progress)) {
    return GetQzError();
  }
  NoteSecureSection(SECURE_METHOD_CAPSULE, SECURE_SECTION_MAIN_BLOCK, nullptr, size);
  return KIV_SUCCESS;
}

// A ROM file without a QZ part (a BIOS-only image) has nothing to send: the
// capsule of the other regions goes on without one, also on a firmware
// without QZ support.
KivStatus SendQzDataCapsule() {
  const u32 size = GetQzImageSize();
  if (size == 0) {
    return KIV_SUCCESS;
  }
  return SendCapsule(BeginQzDataCapsule, GetQzImageData(), size, QzDataCapsuleProgress);
}

KivStatus SendQzFileCapsule() {
  return SendCapsule(BeginQzFileCapsule, mCapsuleFile.Data, mCapsuleFile.Size, QzFileCapsuleProgress);
}

KivStatus LoadQzBinFile() { return LoadWholeFile(mCapsuleFile.Name.Text, &mCapsuleFile.Data, &mCapsuleFile.Size); }

constexpr QzStep kDataCapsuleSlots[kFileSlots] = {NoStep, nullptr, nullptr, nullptr, SendQzDataCapsule};
constexpr QzStep kFileCapsuleSlots[kFileSlots] = {LoadQzBinFile, nullptr, nullptr, nullptr, SendQzFileCapsule};

bool IsCapsuleRunRefused(QueueItemList* queue, u32 index) {
  return IsStepRefused(queue, index) || IsSecFlashRecoverySelected() || !IsSecFlashCapsuleSelected();
}

KivStatus QZBULParse(ArgList* args, QueueItem* item) {
  item->Selected = 0;
  if (IsQzCapsuleRequested() != 0) {
    return KIV_SUCCESS;
  }
  SetQzCapsuleRequested(0);
  if (ModeFilterRefuses(item->Class) || HasRxnRegions() != 0) {
    return KIV_SUCCESS;
  }
  const bool capsule = HasWord(args, kCapsuleWord);
  u32 at = 1;
  bool upload = false;
  while (ArgRecord* arg = NextOptionWord(args, &at, kQzulWord, WordMatch::Whole)) {
    upload = true;
    arg->Consumed = 1;
    ConsumeFirstArgument(args);
  }
  item->Selected = capsule && upload ? 1 : 0;
  SetQzCapsuleRequested(item->Selected);
  return KIV_SUCCESS;
}

KivStatus QZBULExecute(QueueItemList* queue, u32 index) {
  if (IsCapsuleRunRefused(queue, index)) {
    return KIV_SUCCESS;
  }
  SetQzCapsuleRequested(1);
  return RunSlots(kDataCapsuleSlots, kFileSlots);
}

// The QZ file capsule counts only on a short command line: the file, the
// word and "/CAPSULE" at most.
constexpr u32 kQzBinMaxWords = 3;

KivStatus QZBINULParse(ArgList* args, QueueItem* item) {
  ClearQzulFile(&mCapsuleFile);
  item->Selected = 0;
  SetQzCapsuleRequested(0);
  if (ModeFilterRefuses(item->Class) || HasRxnRegions() != 0) {
    return KIV_SUCCESS;
  }
  bool capsule = false;
  bool counted = false;
  for (u32 i = 1; i < ListCount(args); i++) {
    ArgRecord* arg = ElementAt(args, i);
    if (arg == nullptr) {
      continue;
    }
    if (OptionEquals(arg->Argv, kCapsuleWord, true)) {
      capsule = true;
    } else if (IsQzulFileWord(arg->Argv)) {
      if (!TakeFileName(&mCapsuleFile.Name, arg->Argv + kQzulPrefixLength)) {
        return KIV_ERR_FILE_OPEN;
      }
      arg->Consumed = 1;
      ConsumeFirstArgument(args);
      counted = counted || ListCount(args) <= kQzBinMaxWords;
    }
  }
  item->Selected = capsule && counted ? 1 : 0;
  SetQzCapsuleRequested(item->Selected);
  return KIV_SUCCESS;
}

KivStatus QZBINULExecute(QueueItemList* queue, u32 index) {
  if (IsCapsuleRunRefused(queue, index)) {
    return KIV_SUCCESS;
  }
  return RunSlots(kFileCapsuleSlots, kFileSlots);
}

KivStatus QzbinulAfterRegister(QueueItemList*, KivStatus registered) {
  RegionDescriptorTable[REGION_QZ_FILE_UPDATE] = {
      .Selected = &mCapsuleFileRecord.Item.Selected,
      .NeedPassword = 1,
  };
  return registered;
}

}  // namespace

KivStatus ReportRxnRuntimeOption(KivStatus status) {
  if (status == KIV_ERR_RXN_RECOVERY_ONLY) {
    gPrint("Can not supported run-time command or option : %s\n",
           mRxn.RefusedOption != nullptr ? mRxn.RefusedOption : "");
  }
  return ReportExitCode(status);
}

void ResetQzItemsState() {
  FreeAndForget(&mQzrf.Selection);
  FreeAndForget(&mQzrf.Gathered);
  FreeAndForget(&mWrm.Selection);
  FreeAndForget(&mRxn.Selection);
  mQzrf = {};
  mWrm = {};
  mRxn = {};
  mLocal = {};
  mCapsuleFile = {};
  memset(mProgressDone, 0, sizeof mProgressDone);
}

constinit const QueueItemBehaviour kQzrfItem = {
    .Parse = LoadRegionTableOptions,
    .Execute = QzrfExecute,
    .AfterRegister = QzrfAfterRegister,
    .Record = &mQzrfRecord.Item,
};

constinit const QueueItemBehaviour kQzwrmfItem = {
    .Parse = QzwrmfParse,
    .Execute = QzwrmfExecute,
    .Usage = QzwrmfUsage,
    .AfterRegister = QzwrmfAfterRegister,
    .Record = &mWrmRecord.Item,
};

constinit const QueueItemBehaviour kQzrxnrBinItem = {
    .Parse = QZRXNRBinParse,
    .Execute = QZRXNRBinExecute,
    .Usage = QZRXNRBinUsage,
    .AfterRegister = QzrxnrBinAfterRegister,
    .Record = &mRxnRecord.Item,
};

constinit const QueueItemBehaviour kQzulItem = {
    .Parse = QzulParse,
    .Execute = QzulExecute,
};

constinit const QueueItemBehaviour kQzbulItem = {
    .Parse = QZBULParse,
    .Execute = QZBULExecute,
};

constinit const QueueItemBehaviour kQzbinulItem = {
    .Parse = QZBINULParse,
    .Execute = QZBINULExecute,
    .AfterRegister = QzbinulAfterRegister,
    .Record = &mCapsuleFileRecord.Item,
};
