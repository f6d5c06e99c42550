// The ROM-hole items: one hole by name with a file that holds its new body
// ("/HOLE:"), every hole from the ROM file ("/L"), and the holes named by
// number ("/L" and a number) from the ROM file or from a body file. Each puts
// the new holes into the system ROM copy and rewrites only the blocks that
// hold them; under secure flash by flash patches or through the firmware
// with the signed image.
#include <string.h>

#include "InitBiosInfo.h"
#include "ItemBehaviours.h"
#include "Jept.h"
#include "JeptRecords.h"
#include "KivString.h"
#include "ModeFilter.h"
#include "OptionControl.h"
#include "OptionItems.h"
#include "OptionState.h"
#include "Progress.h"
#include "RegionDescriptors.h"
#include "RegionItems.h"
#include "RomFile.h"
#include "RomHoles.h"
#include "SecureFlashLib.h"
#include "SecureFlashRecords.h"
#include "UpdateFlow.h"

namespace {

// Three queue items share one parse, execute and usage path, and HoleItemParse and HoleItemExecute
// pick the item by matching the record's ModuleId against kRows. Parsing stores the GUID or the
// chosen hole bits in mState. The descriptor's size and check callbacks then accept the ROM file
// or, for a short numbered file, switch to body mode. Execute checks, then prepares the system
// copy and marks its blocks, and each prepare sets PatchStep or SecureStep so FlashStep can choose
// between block, patch and firmware writes. Registration resets an item's state, refills its
// descriptor and binds its Selected flag. mQueue is kept so the secure path can run the region
// items.
constexpr u32 kMaxHole = kMaxWordIndex;
constexpr u8 kPolicyRuntime = SECURE_METHOD_RUNTIME;
constexpr u32 kGuidTextLength = 32;
constexpr u32 kRegistryGuidTextLength = 36;

// Which of the three items.
enum HoleItem : u8 { kByGuid, kAll, kNumbered, kHoleItemCount };

// Per-item run state, cleared by ResetItem and ResetRomHoleItemsState. BlockTotal is the count of
// blocks SelectHoleBlocks marked, and Kinds is filled only when blocks are marked from image rows.
struct HoleItemState {
  EFI_GUID Guid;    // "/HOLE:" only
  u16 Chosen;       // "/L" and a number: bit n for hole n
  u8 BodyFileMode;  // "/L" and a number with a file smaller than the ROM
  u32 BlockTotal;
  HoleBlockKinds Kinds;
  bool PatchStep;   // the flash step is the patch walk
  bool SecureStep;  // the flash step goes through the firmware
};

// Indexed by HoleItem. Each record's Selected field is the one the descriptor and the Bind
// callback point at.
constinit HoleItemState mState[kHoleItemCount] = {};
constinit QueueItem mRecords[kHoleItemCount] = {};
// Set by HoleItemExecute and read by RunQueuedItems. Until an item has executed it is null, and no
// queued item runs.
constinit QueueItemList* mQueue = nullptr;

// One row per item in kRows. It ties a module id to its descriptor slot and the callbacks that
// slot uses.
struct HoleItemRow {
  u32 ModuleId;
  RegionDescriptorSlot Slot;
  void (*Bind)(const u8* selected);
  KivStatus (*SizeStatus)(i16 sizeComparison);
  KivStatus (*Check)();
  bool SystemOnlyChecks;  // the descriptor asks for no image, QZ or checksum checks
};

// Declared ahead because kRows is defined after the functions it names.
const HoleItemRow& Row(HoleItem item);

// Linear search of kRows. An unknown id gives kHoleItemCount, which every caller treats as nothing
// to do.
HoleItem ItemOf(u32 moduleId) {
  for (u8 i = 0; i < kHoleItemCount; i++) {
    if (Row(static_cast<HoleItem>(i)).ModuleId == moduleId) {
      return static_cast<HoleItem>(i);
    }
  }
  return kHoleItemCount;
}

// Null when the image is missing or its read failed, so a caller's null check also covers a failed
// read.
u8* SystemCopy() {
  u8* system = GetSystemRomImage();
  return system != nullptr && GetSystemRomReadStatus() == KIV_SUCCESS ? system : nullptr;
}

bool IsSecure() { return IsSecureFlashEnabled() != 0; }

bool AllRegionsSelected() { return IsBootBlockOpenSelected() && IsMainBiosOpenSelected() && IsNvRamOpenSelected(); }

bool OvtMainAndNvram() {
  return (IsOvtFaultTolerantMode() != 0 || IsOvtNormalMode() != 0) && IsMainBiosOpenSelected() && IsNvRamOpenSelected();
}

u32 SystemHoleCount() { return GetSystemRomHoleCount(); }

// The system holes the table holds rows for.
u32 StoredSystemHoleCount() { return SystemHoleCount() < kRomHoleRows ? SystemHoleCount() : kRomHoleRows; }

// The ROM file's holes, looked for again in the image in hand.
u32 FileHoleCount() {
  // The search result is ignored. Without an image the count from an earlier search is returned.
  if (const u8* image = GetRomImageData(); image != nullptr) {
    (void)FindFileRomHoles(image);
  }
  return GetFileRomHoleCount();
}

// Mask of the low count bits. For example, count 3 gives (1 << 3) - 1 = 0b111 and count 0 gives 0.
// A count at or above kRomHoleRows gives 0xFFFF.
u16 FirstRows(u32 count) { return static_cast<u16>(count >= kRomHoleRows ? 0xFFFF : (1u << count) - 1); }

// ---------------------------------------------------------------------------
// Words

// The name after "/HOLE:": 32 hexadecimal digits, or the registry form
// 8-4-4-4-12 with its dashes.
KivStatus ReadHoleGuid(const char* text, EFI_GUID* guid) {
  // Only the 32- and 36-character lengths are accepted, and every other length is an unknown
  // command.
  const u32 length = StrLen(text);
  if (length == kGuidTextLength) {
    return ParseGuidText(text, guid);
  }
  if (length != kRegistryGuidTextLength) {
    return KIV_ERR_UNKNOWN_COMMAND;
  }
  // Zeroed and one longer than the digits, so the string stays terminated after all 32 are copied.
  char digits[kGuidTextLength + 1] = {};
  u32 n = 0;
  for (u32 i = 0; i < length; i++) {
    // Positions 8, 13, 18 and 23 must hold a dash and no other position may. That leaves exactly
    // 36 - 4 = 32 digits, while ParseGuidText judges whether they are hexadecimal.
    const bool dashPlace = i == 8 || i == 13 || i == 18 || i == 23;
    if (dashPlace != (text[i] == '-')) {
      return KIV_ERR_UNKNOWN_COMMAND;
    }
    if (!dashPlace) {
      digits[n++] = text[i];
    }
  }
  return ParseGuidText(digits, guid);
}

KivStatus ParseByGuid(ArgList* args, QueueItem* item) {
  // Index 0 is skipped, and every "/HOLE:" word in the list is handled, so the last valid one sets
  // the GUID.
  for (u32 i = 1; i < ListCount(args); i++) {
    ArgRecord* arg = ElementAt(args, i);
    // The word needs at least one character after the six-character prefix.
    if (arg == nullptr || arg->Argv == nullptr || StrLen(arg->Argv) <= 6 ||
        !OptionStartsWith(arg->Argv, "/HOLE:", 6, true)) {
      continue;
    }
    // Two or fewer arguments means the list holds nothing beside index 0 and this word.
    if (ListCount(args) <= 2) {
      return KIV_ERR_UNKNOWN_COMMAND;
    }
    EFI_GUID guid = {};
    // A malformed GUID ends parsing with its status before the word is taken.
    if (const KivStatus read = ReadHoleGuid(arg->Argv + 6, &guid); read != KIV_SUCCESS) {
      return read;
    }
    TakeRegionWord(args, arg, item);
    mState[kByGuid].Guid = guid;
    (void)SetJeptRomHoleGuid(&guid);
  }
  return KIV_SUCCESS;
}

KivStatus ParseAll(ArgList* args, QueueItem* item) {
  u32 at = 1;
  // Whole match, so "/L3" is left to the numbered parser.
  while (ArgRecord* arg = NextOptionWord(args, &at, "/L", WordMatch::Whole)) {
    if (ListCount(args) <= 2) {
      return KIV_ERR_UNKNOWN_COMMAND;
    }
    // The item is marked selected and the word consumed directly rather than through
    // TakeRegionWord.
    item->Selected = 1;
    arg->Consumed = 1;
    AddJeptCommand(HXPR_JEPT_L);
  }
  return KIV_SUCCESS;
}

KivStatus ParseNumbered(ArgList* args, QueueItem* item) {
  for (u32 i = 1; i < ListCount(args); i++) {
    ArgRecord* arg = ElementAt(args, i);
    u32 n = 0;
    if (arg == nullptr || arg->Argv == nullptr || StrLen(arg->Argv) <= 2 ||
        !OptionStartsWith(arg->Argv, "/L", 2, true) || !ReadWordIndex(arg->Argv, &n)) {
      continue;
    }
    if (ListCount(args) <= 2) {
      return KIV_ERR_UNKNOWN_COMMAND;
    }
    // The word is taken before the range check, so an out-of-range number is consumed and still
    // fails the parse.
    TakeRegionWord(args, arg, item);
    if (n > kMaxHole) {
      return KIV_ERR_ROM_HOLE_NOT_IN_FILE;
    }
    // Bit n per word, and repeats are harmless. For example, "/L3" then "/L5" gives 0b101000 =
    // 0x28.
    mState[kNumbered].Chosen = static_cast<u16>(mState[kNumbered].Chosen | 1u << n);
    (void)AddJeptIndexedCommand(HXPR_JEPT_LN, static_cast<u8>(n));
  }
  return KIV_SUCCESS;
}

KivStatus HoleItemParse(ArgList* args, QueueItem* item) {
  const HoleItem which = ItemOf(item->ModuleId);
  // An unknown id or a class the mode filter refuses parses nothing and still succeeds.
  if (which == kHoleItemCount || ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  if (which == kByGuid) {
    // Cleared first so a value from an earlier parse does not survive one that finds no word.
    mState[kByGuid].Guid = {};
    return ParseByGuid(args, item);
  }
  if (which == kNumbered) {
    mState[kNumbered].Chosen = 0;
    return ParseNumbered(args, item);
  }
  return ParseAll(args, item);
}

void HoleItemUsage(int part, u32 index) {
  const QueueItem* item = ElementAt(&gQueueItemList, index);
  // Lines are printed only for part 0, in Tallow mode and for steps that are not refused. The
  // all-holes item prints none.
  if (item == nullptr || part != 0 || IsTallowMode() == 0 || IsStepRefused(&gQueueItemList, index)) {
    return;
  }
  if (item->ModuleId == Id_RomHole_Flash) {
    gPrint("|%*s - Update specific ROM Hole according to RomHole GUID.          |\n", 11, "/HOLE:");
    gPrint("|%*s   NewRomHole1.BIN /HOLE:GUID                                   |\n", 11, "");
    (void)CountUsageLines(2);
  } else if (item->ModuleId == Id_RH_Ln_Flash) {
    gPrint("|%*s - Program n'th ROM Hole only(n=0-15).                          |\n", 11, "/Ln");
    (void)CountUsageLines(1);
  }
}

// ---------------------------------------------------------------------------
// Descriptor callbacks

KivStatus ByGuidSizeStatus(i16 sizeComparison) { return sizeComparison == -1 ? KIV_SUCCESS : KIV_ERR_ROM_FILE_SIZE; }

// Only a file of exactly the ROM's size passes. The by-GUID status above accepts only the smaller
// case, -1.
KivStatus AllSizeStatus(i16 sizeComparison) { return sizeComparison == 0 ? KIV_SUCCESS : KIV_ERR_ROM_SIZE_MISMATCH; }

// Every check for a ROM file of the ROM's size; the name item's file is a
// body, so it gets none of the image checks.
void FillDescriptor(HoleItem item) {
  const HoleItemRow& row = Row(item);
  // Zero for the by-GUID row, whose file is a body. The same value drives the image, FFS, Unused
  // and ROM-id flags.
  const u8 image = row.SystemOnlyChecks ? 0 : 1;
  // Selected points into the item's record, so the descriptor sees what parsing set.
  RegionDescriptorTable[row.Slot] = {
      .RomIdCheck = row.SizeStatus,
      .Prepare = row.Check,
      .Selected = &mRecords[item].Selected,
      .NeedSystemRom = 1,
      .NeedRomFile = 1,
      .NeedImageCheck = image,
      .NeedQzSplit = 1,
      .NeedFfsCheck = image,
      .Unused = image,
      .NeedRomIdCheck = image,
      .NeedPassword = 1,
  };
}

// A file smaller than the ROM holds the new body of the chosen holes: none
// of the whole-image checks apply to it.
KivStatus NumberedSizeStatus(i16 sizeComparison) {
  if (sizeComparison == 0) {
    return KIV_SUCCESS;
  }
  // Any comparison other than 0 and -1 is rejected.
  if (sizeComparison != -1) {
    return KIV_ERR_ROM_SIZE_MISMATCH;
  }
  // The slot's flags are cleared in place and stay cleared until FillDescriptor runs again through
  // ResetItem.
  FlashRegionDescriptor& descriptor = RegionDescriptorTable[REGION_NTH_ROM_HOLE];
  descriptor.NeedImageCheck = 0;
  descriptor.NeedQzSplit = 0;
  descriptor.NeedFfsCheck = 0;
  descriptor.Unused = 0;
  descriptor.NeedRomIdCheck = 0;
  // Read by NumberedCheck and RunItem to take the body path instead of the image path.
  mState[kNumbered].BodyFileMode = 1;
  return KIV_SUCCESS;
}

KivStatus ByGuidCheck() {
  // Under secure flash the system copy must exist and carry an embedded signed header.
  if (IsSecure()) {
    const u8* system = SystemCopy();
    if (system == nullptr || !HasEmbeddedSignedHeader(system, GetSystemRomSize())) {
      return KIV_ERR_SECURE_FLASH_FILE;
    }
  }
  // Either a system ROM hole or an SLP hole is enough.
  if (SystemHoleCount() == 0 && SystemHasSlpHoles() == 0) {
    return KIV_ERR_ROM_HOLE_MISSING;
  }
  return KIV_SUCCESS;
}

// The holes of the file against the system's: the common part of the two
// ROM-file checks.
KivStatus CompareHoleCounts(u32 system, u32 file, bool countsMayDiffer) {
  // Checked in order: no file holes, then differing counts unless allowed, then either count
  // exceeding the table rows.
  if (file == 0) {
    return KIV_ERR_ROM_HOLE_NOT_IN_FILE;
  }
  if (system != file && !countsMayDiffer) {
    return KIV_ERR_ROM_HOLE_REDESIGNED;
  }
  if (system > kRomHoleRows || file > kRomHoleRows) {
    return KIV_ERR_ROM_HOLE_NOT_IN_FILE;
  }
  return KIV_SUCCESS;
}

// A loaded flash policy with a ROM file that is not a secure image.
bool IsSignedImageRequired() { return IsFlashPolicyLoaded() && IsSecureImage() == 0; }

KivStatus AllCheck() {
  if (IsSignedImageRequired()) {
    return KIV_ERR_SECURE_FLASH_FILE;
  }
  const u32 file = FileHoleCount();
  const u32 system = SystemHoleCount();
  const bool wholeUpdate = AllRegionsSelected() || OvtMainAndNvram();
  // A system with no holes fails here only when all three regions are selected and the OVT
  // main-and-NVRAM case does not hold.
  if (system == 0 && AllRegionsSelected() && !OvtMainAndNvram()) {
    return KIV_ERR_ROM_HOLE_MISSING;
  }
  // Counts may differ without secure flash or on a whole update. For example, a secure run with
  // only the main BIOS selected outside OVT needs equal counts.
  return CompareHoleCounts(system, file, !IsSecure() || wholeUpdate);
}

KivStatus NumberedCheck() {
  // In body mode only the signed-header check applies, with no hole counts compared.
  if (mState[kNumbered].BodyFileMode != 0) {
    const u8* system = SystemCopy();
    const bool embedded = system != nullptr && HasEmbeddedSignedHeader(system, GetSystemRomSize());
    return IsSecure() && !embedded ? KIV_ERR_SECURE_FLASH_FILE : KIV_SUCCESS;
  }
  const u32 file = FileHoleCount();
  const u32 system = SystemHoleCount();
  if (system == 0) {
    return KIV_ERR_ROM_HOLE_MISSING;
  }
  // Counts must match exactly for the numbered item from a whole image.
  return CompareHoleCounts(system, file, false);
}

// ---------------------------------------------------------------------------
// Preparing the system ROM copy

// The ranges of the chosen rows; false when a chosen row is empty.
bool ChosenRanges(const RomHoleRecord* rows, u32 count, u16 chosen, HoleRange* ranges, u32* rangeCount) {
  *rangeCount = 0;
  // Bit i of chosen selects row i. An empty chosen row aborts the whole list, and rangeCount is
  // then left holding only the rows before it.
  for (u32 i = 0; i < count && i < kRomHoleRows; i++) {
    if ((chosen >> i & 1) == 0) {
      continue;
    }
    if (rows[i].Size == 0) {
      return false;
    }
    ranges[(*rangeCount)++] = {rows[i].RomOffset, rows[i].Size};
  }
  return true;
}

// Marks the blocks of the chosen rows; 11 when none is touched.
KivStatus SelectRows(HoleItem item, u8* selection, const RomHoleRecord* rows, u32 count, u16 chosen, bool kinds) {
  HoleRange ranges[kRomHoleRows];
  u32 rangeCount = 0;
  HoleItemState& state = mState[item];
  // Reset first so totals and kinds from an earlier run never carry over.
  state.Kinds = {};
  state.BlockTotal = 0;
  if (ChosenRanges(rows, count, chosen, ranges, &rangeCount)) {
    state.BlockTotal = SelectHoleBlocks(selection, BlockTableRows(), BlockTableRowCount(), ranges, rangeCount,
                                        kinds ? &state.Kinds : nullptr);
  }
  // Both an empty chosen row and no marked block end as a missing hole.
  return state.BlockTotal == 0 ? KIV_ERR_ROM_HOLE_MISSING : KIV_SUCCESS;
}

// The holes of the ROM file into the system copy, for the all-holes item
// (every file hole) and the numbered item from a whole image.
KivStatus PrepareFromImage(HoleItem item, u16 chosen) {
  BlockSelection* selection = TakeRegionSelection();
  u8* system = SystemCopy();
  const u8* image = GetRomImageData();
  // The selection is checked first, so its absence reports out of memory even when the images are
  // also missing.
  if (selection == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  if (system == nullptr || image == nullptr) {
    return KIV_ERR_MEMORY_MANAGER;
  }
  RomHoleRecord* rows = GetRomHoleTable();
  // The file's rows sit in the same table, starting at kFileRomHoleFirstRow after the system rows.
  const RomHoleRecord* fileRows = rows + kFileRomHoleFirstRow;
  const u32 count = FileHoleCount();
  // Starts as every file row. The secure layout check may narrow it through the pointer, while the
  // other path merges rows by position and fails on a mismatch.
  u16 paired = FirstRows(count);
  if (IsSecure()) {
    const bool whole = AllRegionsSelected() || (item == kAll && OvtMainAndNvram());
    if (const KivStatus layout = CheckHoleLayout(rows, fileRows, count, whole, &paired); layout != KIV_SUCCESS) {
      return layout;
    }
  } else if (!MergeHoleRowsByPosition(rows, fileRows, count, AreAllRomHolesReplaced() != 0)) {
    return KIV_ERR_NCB_MISMATCH;
  }
  // Holes without a pair are dropped. For the all-holes item, 0xFFFF becomes exactly the paired
  // mask.
  chosen = static_cast<u16>(chosen & paired);
  // The numbered holes go where the file has them when a block of the file
  // is written over the system's in the same run.
  u16 toFileOffset = 0;
  // Only the numbered item with the boot block or main BIOS also selected sets bits; in every
  // other case nothing is moved to the file's offset.
  if (item == kNumbered && (IsBootBlockOpenSelected() || IsMainBiosOpenSelected())) {
    for (u32 i = 0; i < count && i < kRomHoleRows; i++) {
      toFileOffset = static_cast<u16>(toFileOffset | (rows[i].RomOffset != rows[i].PeerOffset ? 1u << i : 0));
    }
  }
  if (const KivStatus copied =
          CopyFileRomHoles(system, GetSystemRomSize(), image, GetRomImageSize(), rows, count, chosen, toFileOffset);
      copied != KIV_SUCCESS) {
    return copied;
  }
  // The all-holes item marks blocks by the system rows and the numbered item by the file rows.
  const RomHoleRecord* selectRows = item == kAll ? rows : fileRows;
  // Kinds are collected here because SecureStep reads them to decide which region items and
  // sections apply.
  if (const KivStatus selected = SelectRows(item, selection, selectRows, count, chosen, true);
      selected != KIV_SUCCESS) {
    return selected;
  }
  // Image preparation flashes through the firmware under secure flash and by plain block steps
  // otherwise.
  mState[item].SecureStep = IsSecure();
  return KIV_SUCCESS;
}

// One body for the numbered holes of the system.
KivStatus PrepareNumberedBody() {
  BlockSelection* selection = TakeRegionSelection();
  if (selection == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  // System rows start the table, and the count is capped at the rows it stores.
  const RomHoleRecord* rows = GetRomHoleTable();
  const u32 count = StoredSystemHoleCount();
  const u16 chosen = mState[kNumbered].Chosen;
  if (const KivStatus written = WriteRomHoleBody(SystemCopy(), GetSystemRomSize(), GetRomImageData(), GetRomImageSize(),
                                                 rows, count, chosen, IsSecure());
      written != KIV_SUCCESS) {
    return written;
  }
  // No kinds are collected, so under secure flash this item goes through the patch walk rather
  // than SecureStep.
  if (const KivStatus selected = SelectRows(kNumbered, selection, rows, count, chosen, false);
      selected != KIV_SUCCESS) {
    return selected;
  }
  mState[kNumbered].PatchStep = IsSecure();
  return KIV_SUCCESS;
}

// The hole the name gives: a system ROM hole, else an SLP hole.
KivStatus PrepareByGuid() {
  BlockSelection* selection = TakeRegionSelection();
  if (selection == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  const EFI_GUID& name = mState[kByGuid].Guid;
  const u32 count = StoredSystemHoleCount();
  u32 index = 0;
  const RomHoleRecord* hole = nullptr;
  // A GUID found twice among the system rows is refused. Only when it is absent are the SLP rows
  // searched, and any result there other than None is used.
  switch (FindRomHoleByGuid(GetRomHoleTable(), count, name, &index)) {
    case HoleSearch::Twice:
      return KIV_ERR_ROM_HOLE_GUID_DUPLICATE;
    case HoleSearch::Once:
      hole = GetRomHoleTable() + index;
      break;
    case HoleSearch::None:
      if (FindRomHoleByGuid(GetSystemSlpHoleTable(), kSlpHoleRows, name, &index) == HoleSearch::None) {
        return KIV_ERR_ROM_HOLE_UPDATE;
      }
      hole = GetSystemSlpHoleTable() + index;
      break;
  }
  if (const KivStatus updated = UpdateRomHoleInImage(SystemCopy(), GetSystemRomSize(), GetRomImageData(),
                                                     GetRomImageSize(), *hole, IsSecure());
      updated != KIV_SUCCESS) {
    return updated;
  }
  const HoleRange range = HoleWriteRange(*hole);
  // A single range, that of HoleWriteRange. The total is stored without a zero check, unlike
  // SelectRows.
  mState[kByGuid].BlockTotal = SelectHoleBlocks(selection, BlockTableRows(), BlockTableRowCount(), &range, 1, nullptr);
  mState[kByGuid].PatchStep = IsSecure();
  return KIV_SUCCESS;
}

// ---------------------------------------------------------------------------
// Flash steps

KivStatus BlockStep(HoleItem item) {
  SetProgressContext(PROGRESS_ROM_HOLE_BLOCK, mState[item].BlockTotal);
  // Writes the marked blocks from the system copy.
  return RunBlockSteps(SystemCopy());
}

KivStatus PatchStep(HoleItem item) {
  const u8* system = SystemCopy();
  SetProgressContext(PROGRESS_ROM_HOLE_BLOCK, mState[item].BlockTotal);
  // Erase, program and verify run in that order, and the first failure is returned.
  SumFlashPatchSizes();
  if (const KivStatus erased = EraseFlashPatches(); erased != KIV_SUCCESS) {
    return erased;
  }
  if (const KivStatus programmed = ProgramFlashPatches(system); programmed != KIV_SUCCESS) {
    return programmed;
  }
  return VerifyFlashPatches(system);
}

// Runs the execute steps of the queued items of the ids, in queue order.
KivStatus RunQueuedItems(u32 firstId, u32 secondId) {
  // With no queue stored nothing runs. Matching items execute in queue order, and the first
  // failure stops the rest.
  for (u32 i = 0; mQueue != nullptr && i < ListCount(mQueue); i++) {
    QueueItem* item = ElementAt(mQueue, i);
    if (item == nullptr || (item->ModuleId != firstId && item->ModuleId != secondId) || item->Execute == nullptr) {
      continue;
    }
    if (const KivStatus status = item->Execute(mQueue, i); status != KIV_SUCCESS) {
      return status;
    }
  }
  return KIV_SUCCESS;
}

void ShowUploadProgress(u32 total, u32 done, u32 running) { ShowVerifyProgress(total, done, running); }

// The signed image through the firmware, with the boot-block and main-block
// items run first for the holes that lie in their blocks.
KivStatus SecureStep(HoleItem item) {
  HoleItemState& state = mState[item];
  SecureFlashPolicy policy = {};
  if (!CopyFlashPolicy(&policy)) {
    return KIV_ERR_SECURE_FLASH_POLICY;
  }
  const u32 signedSize = GetSignedImageSize();
  BlockSelection* selection = TakeRegionSelection();
  const u32 rows = BlockTableRowCount();
  // One byte per block row, at least one, to save the current selection before region items can
  // replace it.
  u8* saved = static_cast<u8*>(MemAlloc(rows > 0 ? rows : 1));
  if (selection == nullptr || saved == nullptr) {
    (void)MemFree(saved);
    return KIV_ERR_OUT_OF_MEMORY;
  }
  memcpy(saved, selection, rows);
  KivStatus status = KIV_SUCCESS;
  // The boot-block items run only when boot block open was not already selected. The runtime bit
  // is then required, and the section is noted whatever the status.
  if (state.Kinds.Boot) {
    if (!IsBootBlockOpenSelected()) {
      status = RunQueuedItems(Id_BootBlock_Open, Id_BootBlock_Flash);
    }
    if (status == KIV_SUCCESS && (policy.BootBlockMethods & kPolicyRuntime) == 0) {
      status = KIV_ERR_SECURE_FLASH_POLICY_UNSUPPORTED;
    }
    NoteSecureSection(SECURE_METHOD_RUNTIME, SECURE_SECTION_BOOT_BLOCK, nullptr, signedSize);
  }
  if (status == KIV_SUCCESS && state.Kinds.Main) {
    if (!IsMainBiosOpenSelected()) {
      status = RunQueuedItems(Id_MainBios_Open, Id_MainBios_Flash);
    }
    if (status == KIV_SUCCESS && (policy.OtherAreaMethods & kPolicyRuntime) == 0) {
      status = KIV_ERR_SECURE_FLASH_POLICY_UNSUPPORTED;
    }
    NoteSecureSection(SECURE_METHOD_RUNTIME, SECURE_SECTION_MAIN_BLOCK, nullptr, signedSize);
  }
  // The region items may have put a selection of their own in place.
  selection = TakeRegionSelection();
  if (selection != nullptr) {
    memcpy(selection, saved, rows);
  }
  (void)MemFree(saved);
  // A failure is returned only after the selection is restored and the copy freed.
  if (status != KIV_SUCCESS) {
    return status;
  }
  // For the all-holes item, other-area holes need the runtime bit and are noted as the main block.
  // For the other items the policy is copied again and they are noted as the boot block.
  if (state.Kinds.Other) {
    if (item == kAll) {
      if ((policy.OtherAreaMethods & kPolicyRuntime) == 0) {
        return KIV_ERR_SECURE_FLASH_POLICY_UNSUPPORTED;
      }
      NoteSecureSection(SECURE_METHOD_RUNTIME, SECURE_SECTION_MAIN_BLOCK, nullptr, signedSize);
    } else {
      if (!CopyFlashPolicy(&policy)) {
        return KIV_ERR_SECURE_FLASH_POLICY;
      }
      NoteSecureSection(SECURE_METHOD_RUNTIME, SECURE_SECTION_BOOT_BLOCK, nullptr, signedSize);
    }
  }
  // In Tallow mode the upload and commit are skipped and only the progress handling follows.
  if (IsTallowMode() == 0) {
    if (!UploadSecureImage(GetSignedImageData(), signedSize, 0, ShowUploadProgress)) {
      return KIV_ERR_LOAD_IMAGE;
    }
    if (CommitFlashSession() != 0) {
      return KIV_ERR_SECURE_FLASH_VERIFY;
    }
  }
  SetProgressContext(PROGRESS_ROM_HOLE_BLOCK, state.BlockTotal);
  // With no marked blocks only the progress context is set.
  if (state.BlockTotal == 0) {
    return KIV_SUCCESS;
  }
  if (state.Kinds.Other) {
    // Other-area blocks are written from the ROM file's data, not from the system copy.
    return RunBlockSteps(GetRomImageData());
  }
  // The firmware writes the blocks: the rows end as done.
  EraseBlockProgress(kProgressEnd, 0, 0);
  ProgramBlockProgress(kProgressEnd, 0, 0);
  VerifyBlockProgress(kProgressEnd, 0, 0);
  return KIV_SUCCESS;
}

KivStatus FlashStep(HoleItem item) {
  // SecureStep is set only by image preparation and PatchStep only by the body and GUID paths, so
  // at most one of them applies.
  if (mState[item].SecureStep) {
    return SecureStep(item);
  }
  return mState[item].PatchStep ? PatchStep(item) : BlockStep(item);
}

// ---------------------------------------------------------------------------
// Execute

// The firmware's answer to the requested holes: the holes it left to the
// utility. False when it left none.
bool ApplyLnOptionAnswer() {
  const OptionSelectionPair* pair = GetLnOptionBits();
  // Equal bits mean the firmware took every requested hole. RunItem then succeeds without
  // flashing.
  if (pair == nullptr || pair->RequestedBits == pair->FirmwareBits) {
    return false;
  }
  // XOR keeps the bits set on one side only. For example, requested 0b1011 and firmware 0b0011
  // give 0b1000, leaving hole 3.
  mState[kNumbered].Chosen = static_cast<u16>(pair->RequestedBits ^ pair->FirmwareBits);
  return true;
}

// The operand the Tallow flow hands over in place of the parsed word.
void TakeTallowOperand(HoleItem item) {
  const char* value = GetTallowOptionValue();
  // Without a value the parsed GUID or bits stand. An unreadable GUID or number is ignored the
  // same way.
  if (value == nullptr) {
    return;
  }
  if (item == kByGuid) {
    EFI_GUID guid = {};
    if (ReadHoleGuid(value, &guid) == KIV_SUCCESS) {
      mState[kByGuid].Guid = guid;
    }
  } else if (item == kNumbered) {
    i32 n = 0;
    if (ReadWordNumber(value, 0, 0, kMaxHole, &n)) {
      // ORed into the parsed bits, and the range check keeps n at or below kMaxHole.
      mState[kNumbered].Chosen = static_cast<u16>(mState[kNumbered].Chosen | 1u << n);
    }
  }
}

KivStatus RunItem(HoleItem item) {
  HoleItemState& state = mState[item];
  // Cleared so that only the prepare step of this run decides the flash path.
  state.PatchStep = false;
  state.SecureStep = false;
  switch (item) {
    case kByGuid: {
      if (const KivStatus checked = ByGuidCheck(); checked != KIV_SUCCESS) {
        return checked;
      }
      if (const KivStatus prepared = PrepareByGuid(); prepared != KIV_SUCCESS) {
        return prepared;
      }
      break;
    }
    case kAll: {
      // Every hole is requested, and PrepareFromImage narrows the mask to the paired holes.
      if (const KivStatus prepared = PrepareFromImage(kAll, 0xFFFF); prepared != KIV_SUCCESS) {
        return prepared;
      }
      break;
    }
    case kNumbered: {
      // Only when option control changed does the firmware's answer replace the chosen bits. When
      // no hole is left, nothing is flashed.
      if (IsOptionControlChanged() && !ApplyLnOptionAnswer()) {
        return KIV_SUCCESS;
      }
      const KivStatus prepared =
          state.BodyFileMode != 0 ? PrepareNumberedBody() : PrepareFromImage(kNumbered, state.Chosen);
      if (prepared != KIV_SUCCESS) {
        return prepared;
      }
      break;
    }
    default:
      return KIV_SUCCESS;
  }
  return FlashStep(item);
}

KivStatus HoleItemExecute(QueueItemList* queue, u32 index) {
  QueueItem* record = ElementAt(queue, index);
  const HoleItem item = record != nullptr ? ItemOf(record->ModuleId) : kHoleItemCount;
  if (item == kHoleItemCount) {
    return KIV_SUCCESS;
  }
  if (IsTallowMode() != 0) {
    // In Tallow mode the record is deselected, the operand comes from the Tallow flow and the mode
    // filter is not consulted.
    record->Selected = 0;
    TakeTallowOperand(item);
  } else if (ModeFilterRefuses(record->Class)) {
    return KIV_SUCCESS;
  }
  // With capsule or recovery selected no hole item runs.
  if (IsCapsuleOrRecoverySelected()) {
    return KIV_SUCCESS;
  }
  // Stored for RunQueuedItems in the secure path.
  mQueue = queue;
  return RunItem(item);
}

void ResetItem(HoleItem item) {
  // Refilling the descriptor undoes the flags NumberedSizeStatus may have cleared.
  mState[item] = {};
  FillDescriptor(item);
}

template <HoleItem I>
KivStatus HoleAfterRegister(QueueItemList*, KivStatus registered) {
  ResetItem(I);
  Row(I).Bind(&mRecords[I].Selected);
  return registered;
}

template <HoleItem I>
constexpr QueueItemBehaviour HoleBehaviour() {
  return {
      .Parse = HoleItemParse,
      .Execute = HoleItemExecute,
      .Usage = HoleItemUsage,
      .AfterRegister = HoleAfterRegister<I>,
      .Record = &mRecords[I],
  };
}

// Order must match HoleItem, because Row indexes this table by the enum and ItemOf returns the
// index.
constexpr HoleItemRow kRows[kHoleItemCount] = {
    {.ModuleId = Id_RomHole_Flash,
     .Slot = REGION_ROM_HOLE_BY_GUID,
     .Bind = BindRomHoleFlashSelected,
     .SizeStatus = ByGuidSizeStatus,
     .Check = ByGuidCheck,
     .SystemOnlyChecks = true},
    {.ModuleId = Id_RH_Full_Flash,
     .Slot = REGION_ALL_ROM_HOLES,
     .Bind = BindRHFullFlashSelected,
     .SizeStatus = AllSizeStatus,
     .Check = AllCheck,
     .SystemOnlyChecks = false},
    {.ModuleId = Id_RH_Ln_Flash,
     .Slot = REGION_NTH_ROM_HOLE,
     .Bind = BindRHLnFlashSelected,
     .SizeStatus = NumberedSizeStatus,
     .Check = NumberedCheck,
     .SystemOnlyChecks = false},
};

// Indexes kRows by the enum value, so kHoleItemCount is not a valid argument.
const HoleItemRow& Row(HoleItem item) { return kRows[item]; }

}  // namespace

// Clears every item's state and the queue pointer. Descriptors and records are left as they are.
void ResetRomHoleItemsState() {
  for (u8 i = 0; i < kHoleItemCount; i++) {
    mState[i] = {};
  }
  mQueue = nullptr;
}

// One behaviour per item, each bound to its own record and AfterRegister.
constinit const QueueItemBehaviour kRomHoleFlashItem = HoleBehaviour<kByGuid>();
constinit const QueueItemBehaviour kRHFullFlashItem = HoleBehaviour<kAll>();
constinit const QueueItemBehaviour kRHLnFlashItem = HoleBehaviour<kNumbered>();
