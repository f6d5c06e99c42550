// The region items: an open item takes the word that names a region of the
// ROM file and checks it; its program item builds what goes to flash and
// erases, writes and verifies it. The five pairs differ only in the values of
// one table (kRegions), so every step below is written once and reads its
// pair's row.
#include "RegionItems.h"

#include <string.h>

#include "ByteReader.h"
#include "ConsoleOutput.h"
#include "InitBiosInfo.h"
#include "FaultTolerantItems.h"
#include "GlobalItems.h"
#include "ItemBehaviours.h"
#include "ItemFamily.h"
#include "Jept.h"
#include "JeptRecords.h"
#include "KivString.h"
#include "ModeFilter.h"
#include "OptionControl.h"
#include "OptionItems.h"
#include "OptionState.h"
#include "RegionDescriptors.h"
#include "RegionRows.h"
#include "RomFile.h"
#include "RomRecords.h"
#include "SecureFlashLib.h"
#include "UpdateFlow.h"

namespace {

enum RegionIndex : u8 { kBoot, kMain, kNvram, kNcbFull, kNcbKn, kRegionCount };

// The open items run their slots in this order (the NVRAM item's four slots
// run 3, 1, 2, 4); the program items run 2, 1, 5, 3, 4, 6. A replaced slot
// 3 or 4 therefore takes effect in the sequence that replaced it.
constexpr u8 kOpenOrder[kOpenSlots] = {1, 4, 2, 3, 5};
constexpr u8 kNvramOpenOrder[kOpenSlots] = {3, 1, 2, 4, 0};
constexpr u8 kProgramOrder[kProgramSlots] = {2, 1, 5, 3, 4, 6};

constexpr u32 kMaxKnBlock = kMaxWordIndex;

// The state of a pair, cleared by its reset at registration and at the start
// of every open parse.
struct RegionState {
  u8 Opened;         // set by the open item's mark step, cleared by the program item
  u32 SelectedSize;  // of the blocks the prepare step selected (the progress row)
  u32 BackupSize;    // of the top-swap backup blocks
  RegionStep Program[kProgramSlots];
};

constinit RegionState mState[kRegionCount] = {};
constinit u8 mKnMarks[kNcbRunRows] = {};
constinit u8 mSingleFileMode = 0;
constinit u8* mNewImage = nullptr;

// The boot block's new image, kept after its write for the main block's
// step, which comes next in the queue and would build the same image again:
// the ROM image's bytes with the system's carried over, as they were read.
struct KeptImage {
  u8* Image;         // null: none kept
  const u8* Source;  // the ROM image it was copied from
  u32 Size;
};
constinit KeptImage mKept = {};

// The bytes the carries read (the system's ROM holes and SLP holes) as the
// run read them. The prepare steps write their runs into the system copy;
// before the first of them does while a step that carries is still to come,
// these bytes are kept, and every carry reads them in place of what the
// copy holds then. (The key comes from the kept copy of the system's "$FID"
// record, made when the copy was read.)
struct AsReadRange {
  u32 At;
  u32 Length;
  u8* Bytes;
};
constexpr u32 kAsReadRows = kRomHoleRows + kSlpHoleRows;
struct SystemAsRead {
  bool Kept;
  u32 Count;
  AsReadRange Rows[kAsReadRows];
};
constinit SystemAsRead mAsRead = {};
// Set once the run asked whether the machine's activation key may be lost:
// the question is put at most once.
constinit bool mKeyQuestionAsked = false;
constinit u8* mSelection = nullptr;
constinit u32 mSelectionRows = 0;
constinit QueueItemList* mQueue = nullptr;
// The records are packed: each stands in an aligned slot of its own, so
// that its fields sit where a record's fields usually do.
struct alignas(8) OpenRecord {
  QueueItem Item;
};
constinit OpenRecord mOpenRecords[kRegionCount] = {};

const RegionRow& Row(RegionIndex region);

// ---------------------------------------------------------------------------
// Shared helpers

u8* SystemCopy() {
  u8* system = GetSystemRomImage();
  return system != nullptr && GetSystemRomReadStatus() == KIV_SUCCESS ? system : nullptr;
}

// The items' block selection, allocated once per block table and installed
// for the engine.
bool EnsureSelection() {
  const u32 rows = BlockTableRowCount();
  if (mSelectionRows != rows) {
    FreeAndForget(&mSelection);
  }
  if (mSelection == nullptr) {
    mSelection = static_cast<u8*>(MemAlloc(rows > 0 ? rows : 1));
    if (mSelection == nullptr) {
      return false;
    }
    memset(mSelection, 0, rows > 0 ? rows : 1);
    mSelectionRows = rows;
  }
  gFlashEngineSettings.Selection = mSelection;
  return true;
}

void FreeNewImage() { FreeAndForget(&mNewImage); }

void FreeKeptImage() { FreeAndForget(&mKept.Image); }

void FreeAsRead() {
  for (u32 i = 0; i < mAsRead.Count; i++) {
    (void)MemFree(mAsRead.Rows[i].Bytes);
  }
  mAsRead = {};
}

bool IsSignedImageRequired() { return IsFlashPolicyLoaded() && IsSecureImage() == 0; }

// Where the plain write of a pair takes its bytes.
const u8* WriteSource(RegionIndex region) {
  if (Row(region).WritesNewImage) {
    return mNewImage;
  }
  return Row(region).NonCritical ? SystemCopy() : GetRomImageData();
}

// ---------------------------------------------------------------------------
// Open steps

// Whether the pair's prepare step carries the system's OEM activation key
// into the ROM image: only without an OA block and from a system "$FID"
// record; the boot block unless the key is to be deleted, the main block
// under secure flash only.
template <RegionIndex R>
bool CarriesOaKey() {
  if (HasOaBlock() != 0 || HasSystemFid() == 0) {
    return false;
  }
  if constexpr (R == kMain) {
    return IsSecureFlashEnabled() != 0;
  } else {
    return !IsDeleteOemActKeySelected();
  }
}

// A machine's key (one that is not blank) that the pair would carry but the
// file's record cannot take would be replaced by the file's: the run asks
// first, with the design-mismatch warning, and stops when the user
// declines. Put at most once per run; the boot block's design-mismatch
// question has already asked about a file without a record.
template <RegionIndex R>
KivStatus AskBeforeTheKeyIsLost() {
  const u8* image = GetRomImageData();
  if (mKeyQuestionAsked || image == nullptr || !CarriesOaKey<R>()) {
    return KIV_SUCCESS;
  }
  OaKeyCarry plan = {};
  const OaKeyFit fit = PlanOaKeyCarry(FindSystemFid(nullptr), GetSystemFidSize(), image, GetRomImageSize(), &plan);
  if (fit == OaKeyFit::Fits || fit == OaKeyFit::NoSystemKey || CheckAreaBlank(plan.Key, plan.Length) != KIV_SUCCESS) {
    return KIV_SUCCESS;
  }
  mKeyQuestionAsked = true;
  if (R == kBoot && fit == OaKeyFit::NoFileRecord) {
    return KIV_SUCCESS;
  }
  u8 goOn = 1;
  if (const KivStatus status = AskActivationKeyLoss(&goOn); status != KIV_SUCCESS) {
    return status;
  }
  return goOn != 0 ? KIV_SUCCESS : KIV_ERR_CANCELLED;
}

template <RegionIndex R>
KivStatus OpenCheck() {
  if (IsSignedImageRequired()) {
    return KIV_ERR_SECURE_FLASH_FILE;
  }
  if (const u8* image = GetRomImageData(); image != nullptr) {
    (void)FindFileRomHoles(image);
  }
  if (IsRHFullFlashSelected()) {
    SetAllRomHolesReplaced(1);
  }
  if (AreAllRomHolesReplaced() == 0 && GetSystemRomHoleCount() == 0 && GetFileRomHoleCount() != 0) {
    return KIV_ERR_ROM_HOLE_REDESIGNED;
  }
  if constexpr (R == kBoot) {
    u8 goOn = 1;
    if (const KivStatus status = AskDesignMismatch(&goOn); status != KIV_SUCCESS) {
      return status;
    }
    if (goOn == 0) {
      return KIV_ERR_CANCELLED;
    }
  }
  return AskBeforeTheKeyIsLost<R>();
}

template <RegionIndex R>
KivStatus MarkOpened() {
  mState[R].Opened = 1;
  return KIV_SUCCESS;
}

// ---------------------------------------------------------------------------
// Write steps

// Detaches the current selection for a run over other blocks and puts it
// back afterwards.
class DetachedSelection {
 public:
  DetachedSelection() : mDetached(gFlashEngineSettings.Selection) { gFlashEngineSettings.Selection = nullptr; }
  ~DetachedSelection() { gFlashEngineSettings.Selection = mDetached; }
  DetachedSelection(const DetachedSelection&) = delete;
  DetachedSelection& operator=(const DetachedSelection&) = delete;

 private:
  const BlockSelection* mDetached;
};

// The top-swap backup blocks of the region, before its own blocks.
KivStatus WriteBackup(RegionIndex region, const u8* image) {
  const RegionRow& row = Row(region);
  if (IsTopSwapMode() == 0 || row.BackupType == kNoBackup) {
    return KIV_SUCCESS;
  }
  const DetachedSelection detached;
  const u32 rows = BlockTableRowCount();
  auto* fresh = static_cast<u8*>(MemAlloc(rows > 0 ? rows : 1));
  if (fresh == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  memset(fresh, 0, rows > 0 ? rows : 1);
  mState[region].BackupSize = SelectBlocks(fresh, row.BackupType, false);
  KivStatus status = KIV_SUCCESS;
  if (mState[region].BackupSize != 0) {
    gFlashEngineSettings.Selection = fresh;
    status = WriteSelected(image, row.BackupProgressRow, mState[region].BackupSize);
  }
  (void)MemFree(fresh);
  return status;
}

// The fault-tolerant sequence runs just before the main block is written,
// on a selection of its own: the firmware backs the firmware up and names
// blocks to rewrite first. A failed rewrite ends the write with its status:
// the main block is not written over a backup that was not completed.
KivStatus RunFaultTolerantStart(RegionIndex region) {
  if (!Row(region).FaultTolerant || HasFtBackupBlock() == 0 || mQueue == nullptr) {
    return KIV_SUCCESS;
  }
  const DetachedSelection detached;
  return FTFlashStExecute(mQueue, 0);
}

template <RegionIndex R>
KivStatus PlainWrite() {
  const RegionRow& row = Row(R);
  if (GetRomImageData() == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  const u8* source = WriteSource(R);
  if (source == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  if (const KivStatus status = WriteBackup(R, source); status != KIV_SUCCESS) {
    return status;
  }
  if (const KivStatus started = RunFaultTolerantStart(R); started != KIV_SUCCESS) {
    return started;
  }
  const KivStatus status = WriteSelected(source, row.ProgressRow, mState[R].SelectedSize);
  if (R == kBoot && status == KIV_SUCCESS && mState[kMain].Opened != 0 && mKept.Image == nullptr) {
    // Given back as the freeing below would; the main block's step takes it.
    mKept.Image = mNewImage;
    mNewImage = nullptr;
  }
  if (row.WritesNewImage) {
    FreeNewImage();
  }
  return status;
}

// Uploads the signed image, commits the run's session and writes the
// region's blocks. The firmware checks the upload; the blocks still go
// through the block engine.
template <RegionIndex R>
KivStatus SecureWrite() {
  const RegionRow& row = Row(R);
  if (GetRomImageData() == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  const bool tallowBlock = R == kNcbKn && IsTallowMode() != 0;
  if (!tallowBlock) {
    if (const KivStatus opened = OpenSignedSession(row); opened != KIV_SUCCESS) {
      return opened;
    }
  }
  // The prepare step copied the new image into the ROM image; the
  // non-critical blocks are written from the system copy, which holds the
  // file's blocks where they belong whatever the file's size.
  const u8* source = row.NonCritical ? SystemCopy() : GetRomImageData();
  if (source == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  if (const KivStatus status = WriteBackup(R, source); status != KIV_SUCCESS) {
    return status;
  }
  if (const KivStatus started = RunFaultTolerantStart(R); started != KIV_SUCCESS) {
    return started;
  }
  return WriteSelected(source, row.ProgressRow, mState[R].SelectedSize);
}

// A block file that carries its own signed header goes to flash as it is.
KivStatus NcbKnWriteSelfSigned() {
  const u8* system = SystemCopy();
  if (system == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  return WriteSelected(system, Row(kNcbKn).ProgressRow, mState[kNcbKn].SelectedSize);
}

// ---------------------------------------------------------------------------
// Prepare steps

void ArmSecureWrite(RegionIndex region) {
  if (IsSecureFlashEnabled() != 0) {
    mState[region].Program[kWriteSlot - 1] = Row(region).SecureWrite;
  }
}

// The system's OEM activation key: carried into the ROM image, or with the
// delete option (boot block) refused when there is none to delete.
template <RegionIndex R>
KivStatus CarryOaKey(const u8* system, u8* image, u32 imageSize) {
  if constexpr (R == kBoot) {
    if (HasOaBlock() == 0 && HasSystemFid() != 0 && IsDeleteOemActKeySelected()) {
      u32 keyOffset = 0;
      u32 keyLength = 0;
      const u8* record = FindSystemFid(system);
      if (record == nullptr || !GetFidOemKey(record, GetSystemFidSize(), &keyOffset, &keyLength)) {
        return KIV_SUCCESS;
      }
      return CheckAreaBlank(record + keyOffset, keyLength);
    }
  }
  if (CarriesOaKey<R>()) {
    // A key that does not fit was the open step's question.
    (void)PreserveOaKey(system, image, imageSize);
  }
  return KIV_SUCCESS;
}

void CopyRegionRuns(u8* system, const u8* image, u32 size, LayoutGroup group) {
  for (u32 i = 0; i < GetLayoutRunCount(group); i++) {
    const LayoutRun* run = GetLayoutRun(group, i);
    if (run != nullptr && u64{run->Start} + run->Size <= size) {
      memcpy(system + run->Start, image + run->Start, run->Size);
    }
  }
}

// Whether a step that carries from the system, other than the pair's own,
// is still to write in this run.
bool CarryStillToCome(RegionIndex changing) {
  return (changing != kBoot && mState[kBoot].Opened != 0) || (changing != kMain && mState[kMain].Opened != 0);
}

// Keeps the carried bytes of the system copy as they were read, before the
// changing pair first writes its runs into the copy; nothing to keep when no
// carry is still to come. KIV_ERR_OUT_OF_MEMORY when they cannot be kept.
KivStatus KeepSystemAsRead(RegionIndex changing, const u8* system, u32 size) {
  if (mAsRead.Kept || !CarryStillToCome(changing)) {
    return KIV_SUCCESS;
  }
  mAsRead.Kept = true;
  const RomHoleRecord* holes = GetRomHoleTable();
  const RomHoleRecord* slp = GetSystemSlpHoleTable();
  const u32 holeCount = GetSystemRomHoleCount() < kRomHoleRows ? GetSystemRomHoleCount() : kRomHoleRows;
  const ByteReader bytes(system, size);
  for (u32 r = 0; r < holeCount + kSlpHoleRows; r++) {
    const RomHoleRecord& row = r < holeCount ? holes[r] : slp[r - holeCount];
    // A row outside the copy is never carried from.
    if (row.Size == 0 || !bytes.Contains(row.RomOffset, row.Size)) {
      continue;
    }
    u8* kept = static_cast<u8*>(MemAllocUncleared(row.Size));
    if (kept == nullptr) {
      return KIV_ERR_OUT_OF_MEMORY;
    }
    memcpy(kept, system + row.RomOffset, row.Size);
    mAsRead.Rows[mAsRead.Count++] = {row.RomOffset, row.Size, kept};
  }
  return KIV_SUCCESS;
}

// For as long as it stands, the system copy holds the kept bytes where they
// were read; what it held there comes back after. Overlapping rows: each
// was kept from the copy as read, so whichever lands last is right, and the
// swaps undone in reverse order give back what was there.
class SystemAsReadScope {
 public:
  explicit SystemAsReadScope(u8* system) : mSystem(system) {
    for (u32 i = 0; i < mAsRead.Count; i++) {
      Swap(mAsRead.Rows[i]);
    }
  }
  ~SystemAsReadScope() {
    for (u32 i = mAsRead.Count; i > 0; i--) {
      Swap(mAsRead.Rows[i - 1]);
    }
  }
  SystemAsReadScope(const SystemAsReadScope&) = delete;
  SystemAsReadScope& operator=(const SystemAsReadScope&) = delete;

 private:
  void Swap(const AsReadRange& range) {
    u8* at = mSystem + range.At;
    for (u32 k = 0; k < range.Length; k++) {
      const u8 held = at[k];
      at[k] = range.Bytes[k];
      range.Bytes[k] = held;
    }
  }
  u8* mSystem;
};

// The main block's new image starts from the boot block's kept one when that
// was copied from the same ROM image: that image with the system's bytes
// carried over as they were read, which the main block's carries write
// again unchanged (and it carries no key of its own outside secure flash,
// where nothing is kept). False, with nothing kept any more, when there is
// no such image.
template <RegionIndex R>
bool TakeKeptImage(const u8* image, u32 size) {
  if (mKept.Image == nullptr) {
    return false;
  }
  const bool usable = R == kMain && IsSecureFlashEnabled() == 0 && mKept.Source == image && mKept.Size == size;
  if (!usable) {
    FreeKeptImage();
    return false;
  }
  FreeNewImage();
  mNewImage = mKept.Image;
  mKept.Image = nullptr;
  return true;
}

// The system's SLP holes and ROM holes, as the run read them, into the new
// image.
KivStatus CarryHoles(u8* system, u32 size) {
  const SystemAsReadScope asRead(system);
  const RomHoleRecord* systemSlp = GetSystemSlpHoleTable();
  if (HasSlpRomHole() != 0 && !SlpHolesBlank(system, size, systemSlp) && IsSkipSlpPreserve() == 0 &&
      FileHasSlpHoles() != 0 && SystemHasSlpHoles() != 0) {
    PreserveSlpHoles(mNewImage, system, size, systemSlp, GetFileSlpHoleTable());
  }
  if (AreAllRomHolesReplaced() == 0 && !(IsSecureFlashEnabled() != 0 && IsRHFullFlashSelected())) {
    RomHoleRecord* table = GetRomHoleTable();
    u16 paired = 0;
    if (MergeRomHoleTables(table, GetSystemRomHoleCount(), table + kFileRomHoleFirstRow, GetFileRomHoleCount(),
                           &paired) != KIV_SUCCESS ||
        PreserveRomHoles(mNewImage, system, size, table, paired) != KIV_SUCCESS) {
      return KIV_ERR_NCB_MISMATCH;
    }
  }
  return KIV_SUCCESS;
}

// The boot block's and the main block's new image: the ROM image with the
// system's key, SLP holes and ROM holes carried over.
template <RegionIndex R>
KivStatus PrepareCarriedImage() {
  u8* system = SystemCopy();
  u8* image = GetRomImageData();
  const u32 size = GetSystemRomSize();
  if (system == nullptr || image == nullptr || !EnsureSelection()) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  const u32 imageSize = GetRomImageSize();
  if (imageSize < size) {
    return KIV_ERR_ROM_SIZE_MISMATCH;
  }
  if (const KivStatus status = CarryOaKey<R>(system, image, imageSize); status != KIV_SUCCESS) {
    return status;
  }
  if (!TakeKeptImage<R>(image, size)) {
    FreeNewImage();
    mNewImage = static_cast<u8*>(MemAllocUncleared(size > 0 ? size : 1));
    if (mNewImage == nullptr) {
      return KIV_ERR_OUT_OF_MEMORY;
    }
    memcpy(mNewImage, image, size);
  }
  if (const KivStatus carried = CarryHoles(system, size); carried != KIV_SUCCESS) {
    return carried;
  }
  mKept.Source = image;
  mKept.Size = size;
  mState[R].SelectedSize = SelectBlocks(mSelection, Row(R).BlockType, false);
  if (const KivStatus kept = KeepSystemAsRead(R, system, size); kept != KIV_SUCCESS) {
    return kept;
  }
  CopyRegionRuns(system, mNewImage, size, R == kBoot ? LayoutGroup::Boot : LayoutGroup::Main);
  if (IsSecureFlashEnabled() != 0) {
    memcpy(image, mNewImage, size);
    ArmSecureWrite(R);
  }
  return KIV_SUCCESS;
}

// NVRAM carries nothing over: it is written from the ROM image.
KivStatus SelectNvRamBlocks() {
  if (SystemCopy() == nullptr || GetRomImageData() == nullptr || !EnsureSelection()) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  if (GetRomImageSize() < GetSystemRomSize()) {
    return KIV_ERR_ROM_SIZE_MISMATCH;
  }
  mState[kNvram].SelectedSize = SelectBlocks(mSelection, Row(kNvram).BlockType, false);
  ArmSecureWrite(kNvram);
  return KIV_SUCCESS;
}

// The non-critical families copy the file's blocks into the system copy,
// all of them or the marked runs, and select them for writing.
template <RegionIndex R>
KivStatus PrepareNcbCopy() {
  constexpr bool kAll = R == kNcbFull;
  if (!EnsureSelection()) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  u8* system = SystemCopy();
  if (system == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  if (const KivStatus kept = KeepSystemAsRead(R, system, GetSystemRomSize()); kept != KIV_SUCCESS) {
    return kept;
  }
  if (!CopyNcbRuns(system, GetSystemRomSize(), GetRomImageData(), GetRomImageSize(), kAll ? nullptr : mKnMarks)) {
    return KIV_ERR_NCB_MISMATCH;
  }
  mState[R].SelectedSize = kAll ? SelectBlocks(mSelection, 0, true) : SelectMarkedNcbRuns(mSelection, mKnMarks);
  if (!kAll && mState[R].SelectedSize == 0) {
    return KIV_ERR_NCB_NOT_IN_FILE;
  }
  ArmSecureWrite(R);
  return KIV_SUCCESS;
}

KivStatus NcbFullPrepareImage() { return PrepareNcbCopy<kNcbFull>(); }
KivStatus NcbKnPrepareImage() { return PrepareNcbCopy<kNcbKn>(); }

// The ROM file is one block file, smaller than the system ROM.
KivStatus NcbKnPrepareSingleFile() {
  if (!EnsureSelection()) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  u8* system = SystemCopy();
  if (system == nullptr || GetRomImageData() == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  if (const KivStatus kept = KeepSystemAsRead(kNcbKn, system, GetSystemRomSize()); kept != KIV_SUCCESS) {
    return kept;
  }
  (void)CopyNcbSingleFile(system, GetSystemRomSize(), GetRomImageData(), GetRomImageSize(), mKnMarks);
  mState[kNcbKn].SelectedSize = SelectMarkedNcbRuns(mSelection, mKnMarks);
  if (mState[kNcbKn].SelectedSize == 0) {
    return KIV_ERR_NCB_NOT_IN_FILE;
  }
  if (IsSecureFlashEnabled() != 0) {
    mState[kNcbKn].Program[kWriteSlot - 1] =
        HasEmbeddedSignedHeader(system, GetSystemRomSize()) ? NcbKnWriteSelfSigned : Row(kNcbKn).SecureWrite;
  }
  return KIV_SUCCESS;
}

KivStatus NcbKnChooseSingleFile() {
  if (mSingleFileMode != 0) {
    mState[kNcbKn].Program[kPrepareSlot - 1] = NcbKnPrepareSingleFile;
  }
  return KIV_SUCCESS;
}

// ---------------------------------------------------------------------------
// Descriptor callbacks

KivStatus SizeMustMatch(i16 sizeComparison) { return sizeComparison != 0 ? KIV_ERR_ROM_SIZE_MISMATCH : KIV_SUCCESS; }

KivStatus NvRamRomIdCheck(i16 sizeComparison) {
  if (HasRomFile() == 0) {
    return KIV_ERR_FILE_OPEN;
  }
  return SizeMustMatch(sizeComparison);
}

// A smaller file is one block file: it gets none of the whole-image checks.
KivStatus NcbKnRomIdCheck(i16 sizeComparison) {
  if (sizeComparison == 0) {
    return KIV_SUCCESS;
  }
  if (sizeComparison != -1) {
    return KIV_ERR_ROM_SIZE_MISMATCH;
  }
  FlashRegionDescriptor& descriptor = RegionDescriptorTable[REGION_NCB_KN_OPEN];
  descriptor.NeedImageCheck = 0;
  descriptor.NeedQzSplit = 0;
  descriptor.NeedFfsCheck = 0;
  descriptor.NeedRomIdCheck = 0;
  mSingleFileMode = 1;
  return KIV_SUCCESS;
}

// A machine hole whose file runs past its volume is no hole the carry can
// keep: a block region that would write over any of it is refused in the
// checks, before the first erase, rather than lose the machine's bytes.
template <RegionIndex R>
KivStatus RefuseCutHoles() {
  u32 count = 0;
  const RomHoleRecord* cut = GetSystemCutHoles(&count);
  if (count > kCutHoleRows) {
    // Not every one of them is known: none can be ruled out.
    return KIV_ERR_ROM_HOLE_MISMATCH;
  }
  const RegionRow& row = Row(R);
  const BlockInfo* blocks = BlockTableRows();
  for (u32 b = 0; blocks != nullptr && b < BlockTableRowCount(); b++) {
    if (blocks[b].Type != row.BlockType && blocks[b].Type != row.BackupType) {
      continue;
    }
    for (u32 i = 0; i < count; i++) {
      if (BlockOverlapsRomHole(blocks[b], cut[i].RomOffset, cut[i].Size)) {
        return KIV_ERR_ROM_HOLE_MISMATCH;
      }
    }
  }
  return KIV_SUCCESS;
}

KivStatus NvRamPrepareCheck() { return IsSignedImageRequired() ? KIV_ERR_SECURE_FLASH_FILE : KIV_SUCCESS; }

KivStatus NcbFullPrepareCheck() {
  if (IsSignedImageRequired()) {
    return KIV_ERR_SECURE_FLASH_FILE;
  }
  return GetNcbRunCount() == 0 ? KIV_ERR_NO_NCB_IN_FILE : KIV_SUCCESS;
}

KivStatus NcbKnPrepareCheck() { return GetNcbRunCount() == 0 ? KIV_ERR_NO_NCB_IN_FILE : KIV_SUCCESS; }

// ---------------------------------------------------------------------------
// The rows

constexpr RegionRow kRegions[kRegionCount] = {
    {.OpenId = Id_BootBlock_Open,
     .ProgramId = Id_BootBlock_Flash,
     .Word = "/B",
     .JeptBit = HXPR_JEPT_B,
     .Slot = REGION_BOOT_BLOCK_OPEN,
     .Bind = BindBootBlockOpenSelected,
     .RomIdCheck = SizeMustMatch,
     .Prepare = RefuseCutHoles<kBoot>,
     .NeedSystemRom = 1,
     .Open = {OpenCheck<kBoot>, nullptr, MarkOpened<kBoot>},
     .OpenOrder = &kOpenOrder,
     .Program = {nullptr, nullptr, PrepareCarriedImage<kBoot>, PlainWrite<kBoot>},
     .ProgramOrder = &kProgramOrder,
     .SecureWrite = SecureWrite<kBoot>,
     .BlockType = kBlockTypeBoot,
     .BackupType = kBlockTypeBootBackup,
     .ProgressRow = PROGRESS_BOOT_BLOCK,
     .BackupProgressRow = PROGRESS_BACKUP_BOOT_BLOCK,
     .SectionBit = SECURE_SECTION_BOOT_BLOCK,
     .BootPolicy = true,
     .PolicyTest = true,
     .NonCritical = false,
     .FaultTolerant = false,
     .WritesNewImage = true},
    {.OpenId = Id_MainBios_Open,
     .ProgramId = Id_MainBios_Flash,
     .Word = "/P",
     .JeptBit = HXPR_JEPT_P,
     .Slot = REGION_MAIN_BIOS_OPEN,
     .Bind = BindMainBiosOpenSelected,
     .RomIdCheck = SizeMustMatch,
     .Prepare = RefuseCutHoles<kMain>,
     .NeedSystemRom = 1,
     .Open = {OpenCheck<kMain>, nullptr, MarkOpened<kMain>},
     .OpenOrder = &kOpenOrder,
     .Program = {nullptr, nullptr, PrepareCarriedImage<kMain>, PlainWrite<kMain>},
     .ProgramOrder = &kProgramOrder,
     .SecureWrite = SecureWrite<kMain>,
     .BlockType = kBlockTypeMain,
     .BackupType = kBlockTypeMainBackup,
     .ProgressRow = PROGRESS_MAIN_BLOCK,
     .BackupProgressRow = PROGRESS_BACKUP_MAIN_BLOCK,
     .SectionBit = SECURE_SECTION_MAIN_BLOCK,
     .BootPolicy = false,
     .PolicyTest = true,
     .NonCritical = false,
     .FaultTolerant = true,
     .WritesNewImage = true},
    {.OpenId = Id_NVRAM_Open,
     .ProgramId = Id_NVRAM_Flash,
     .Word = "/N",
     .JeptBit = HXPR_JEPT_N,
     .Slot = REGION_NVRAM_OPEN,
     .Bind = BindNvRamOpenSelected,
     .RomIdCheck = NvRamRomIdCheck,
     .Prepare = NvRamPrepareCheck,
     .NeedSystemRom = 1,
     .Open = {nullptr, MarkOpened<kNvram>},
     .OpenOrder = &kNvramOpenOrder,
     .Program = {nullptr, nullptr, SelectNvRamBlocks, PlainWrite<kNvram>},
     .ProgramOrder = &kProgramOrder,
     .SecureWrite = SecureWrite<kNvram>,
     .BlockType = kBlockTypeNvram,
     .BackupType = kBlockTypeNvramBackup,
     .ProgressRow = PROGRESS_NVRAM_BLOCK,
     .BackupProgressRow = PROGRESS_BACKUP_NVRAM_BLOCK,
     .SectionBit = SECURE_SECTION_NVRAM,
     .BootPolicy = false,
     .PolicyTest = true,
     .NonCritical = false,
     .FaultTolerant = false,
     .WritesNewImage = false},
    {.OpenId = Id_NCB_Open_File,
     .ProgramId = Id_NCB_Flash_File,
     .Word = "/K",
     .JeptBit = HXPR_JEPT_K,
     .Slot = REGION_NCB_FULL_OPEN,
     .Bind = BindNCBFullOpenSelected,
     .RomIdCheck = SizeMustMatch,
     .Prepare = NcbFullPrepareCheck,
     .NeedSystemRom = 0,
     .Open = {nullptr, nullptr, MarkOpened<kNcbFull>},
     .OpenOrder = &kOpenOrder,
     .Program = {nullptr, nullptr, NcbFullPrepareImage, PlainWrite<kNcbFull>},
     .ProgramOrder = &kProgramOrder,
     .SecureWrite = SecureWrite<kNcbFull>,
     .BlockType = 0,
     .BackupType = kNoBackup,
     .ProgressRow = PROGRESS_NCB_BLOCK,
     .BackupProgressRow = PROGRESS_NCB_BLOCK,
     .SectionBit = SECURE_SECTION_BOOT_BLOCK,
     .BootPolicy = false,
     .PolicyTest = false,
     .NonCritical = true,
     .FaultTolerant = false,
     .WritesNewImage = false},
    {.OpenId = Id_NCB_Kn_Open_File,
     .ProgramId = Id_NCB_Kn_Flash_File,
     .Word = "/K",
     .JeptBit = HXPR_JEPT_KN,
     .Slot = REGION_NCB_KN_OPEN,
     .Bind = BindNCBKnOpenSelected,
     .RomIdCheck = NcbKnRomIdCheck,
     .Prepare = NcbKnPrepareCheck,
     .NeedSystemRom = 0,
     .Open = {nullptr, nullptr, MarkOpened<kNcbKn>},
     .OpenOrder = &kOpenOrder,
     .Program = {NoStep, NcbKnChooseSingleFile, NcbKnPrepareImage, PlainWrite<kNcbKn>, NoStep, NoStep},
     .ProgramOrder = &kProgramOrder,
     .SecureWrite = SecureWrite<kNcbKn>,
     .BlockType = 0,
     .BackupType = kNoBackup,
     .ProgressRow = PROGRESS_NCB_BLOCK,
     .BackupProgressRow = PROGRESS_NCB_BLOCK,
     .SectionBit = SECURE_SECTION_BOOT_BLOCK,
     .BootPolicy = false,
     .PolicyTest = false,
     .NonCritical = true,
     .FaultTolerant = false,
     .WritesNewImage = false},
};

const RegionRow& Row(RegionIndex region) { return kRegions[region]; }

// The pair of an open or program item's module id; kRegionCount for none.
RegionIndex RegionOf(u32 moduleId) { return static_cast<RegionIndex>(FindRegionRow(kRegions, moduleId)); }

// The pair's reset; the descriptor's needs come back too, which a smaller
// block file of an earlier run may have cleared.
void ResetRegion(RegionIndex region) {
  RegionState& state = mState[region];
  state.Opened = 0;
  state.SelectedSize = 0;
  state.BackupSize = 0;
  RestoreRegionSteps(Row(region), state.Program);
  if (region == kNcbKn) {
    mSingleFileMode = 0;
    memset(mKnMarks, 0, sizeof mKnMarks);
  }
  if (region == kBoot || region == kMain) {
    mKeyQuestionAsked = false;
  }
  FillRegionDescriptor(Row(region), &mOpenRecords[region].Item.Selected);
}

// ---------------------------------------------------------------------------
// Callbacks

KivStatus ParseBlockWords(ArgList* args, QueueItem* item) {
  for (u32 i = 1; i < ListCount(args); i++) {
    ArgRecord* arg = ElementAt(args, i);
    if (arg == nullptr || arg->Argv == nullptr || StrLen(arg->Argv) <= 2 ||
        !OptionStartsWith(arg->Argv, "/K", 2, true)) {
      continue;
    }
    if (ListCount(args) <= 2) {
      return KIV_ERR_UNKNOWN_COMMAND;
    }
    u32 n = 0;
    if (!ReadWordIndex(arg->Argv, &n)) {
      continue;
    }
    TakeRegionWord(args, arg, item);
    if (IsTallowMode() != 0) {
      if (n > kMaxKnBlock) {
        return KIV_ERR_NCB_NOT_IN_FILE;
      }
    } else if (n != 1) {
      return KIV_ERR_UNKNOWN_COMMAND;
    }
    mKnMarks[n] = 1;
    (void)AddJeptIndexedCommand(HXPR_JEPT_KN, static_cast<u8>(n));
  }
  return KIV_SUCCESS;
}

KivStatus RegionOpenParse(ArgList* args, QueueItem* item) {
  const RegionIndex region = RegionOf(item->ModuleId);
  if (region == kRegionCount) {
    return KIV_SUCCESS;
  }
  const RegionRow& row = Row(region);
  ResetRegion(region);
  item->Selected = 0;
  if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  if (region == kNcbKn) {
    if (const KivStatus status = ParseBlockWords(args, item); status != KIV_SUCCESS) {
      return status;
    }
  } else if (!row.NonCritical && IsTallowMode() != 0) {
    // The Tallow item has the words: a region word selects its module rows,
    // whose packages the firmware writes. The item here would erase the
    // region behind them (or be refused and fail a run that succeeded).
  } else {
    if (const KivStatus status = TakeRegionWords(args, item, row); status != KIV_SUCCESS) {
      return status;
    }
  }
  row.Bind(&item->Selected);
  return KIV_SUCCESS;
}

// The firmware changed the requested blocks: the marks become the blocks it
// left to the utility. False when there is nothing left to do here.
bool RecomputeKnMarks() {
  const OptionSelectionPair* pair = GetKnOptionBits();
  if (pair == nullptr || pair->Kind == 0 || pair->RequestedBits == pair->FirmwareBits) {
    return false;
  }
  const u16 left = pair->RequestedBits ^ pair->FirmwareBits;
  for (u32 k = 0; k < kNcbRunRows; k++) {
    mKnMarks[k] = (left >> k) & 1;
  }
  return true;
}

KivStatus RegionOpenExecute(QueueItemList* queue, u32 index) {
  QueueItem* item = ElementAt(queue, index);
  const RegionIndex region = item != nullptr ? RegionOf(item->ModuleId) : kRegionCount;
  if (region == kRegionCount) {
    return KIV_SUCCESS;
  }
  const RegionRow& row = Row(region);
  if (!row.NonCritical) {
    if (ModeFilterRefuses(item->Class)) {
      return KIV_SUCCESS;
    }
    if (IsRuntimeFlashUnavailable() != 0) {
      return IsEmmcPlatform() != 0 && !IsCapsuleOrRecoverySelected() ? KIV_ERR_EMMC_RUNTIME : KIV_SUCCESS;
    }
  } else {
    if (IsTallowMode() != 0) {
      item->Selected = 0;
      i32 n = 0;
      const char* value = GetTallowOptionValue();
      if (region == kNcbKn && value != nullptr && ReadWordNumber(value, 0, 0, kMaxKnBlock, &n)) {
        mKnMarks[n] = 1;
      }
    } else if (ModeFilterRefuses(item->Class)) {
      return KIV_SUCCESS;
    }
    if (IsCapsuleOrRecoverySelected()) {
      return KIV_SUCCESS;
    }
    if (region == kNcbKn && IsOptionControlChanged() && !RecomputeKnMarks()) {
      return KIV_SUCCESS;
    }
  }
  // The Tallow flow checks its packages itself.
  if (IsTallowMode() == 0) {
    if (const KivStatus status = EnsurePreFlashChecks(); status != KIV_SUCCESS) {
      return status;
    }
  }
  return RunOrderedSteps(row.Open, *row.OpenOrder);
}

void RegionOpenUsage(int part, u32 index) {
  const QueueItem* item = ElementAt(&gQueueItemList, index);
  if (item == nullptr || item->ModuleId != Id_NCB_Kn_Open_File || part != 0 || IsStepRefused(&gQueueItemList, index)) {
    return;
  }
  gPrint("|%*s1 - Program the non-critical block for Splash Screen Logo update.|\n", 10, "/K");
  (void)CountUsageLines(1);
}

// Selected in every run its class allows; acts only on an opened region.
KivStatus RegionProgramParse(ArgList*, QueueItem* item) {
  if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  item->Selected = 1;
  return KIV_SUCCESS;
}

KivStatus RegionProgramExecute(QueueItemList* queue, u32 index) {
  QueueItem* item = ElementAt(queue, index);
  const RegionIndex region = item != nullptr ? RegionOf(item->ModuleId) : kRegionCount;
  if (region == kRegionCount) {
    return KIV_SUCCESS;
  }
  const RegionRow& row = Row(region);
  if (row.NonCritical && IsTallowMode() != 0) {
    item->Selected = 0;
  } else if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  if (mState[region].Opened == 0 || (!row.NonCritical && IsCapsuleOrRecoverySelected())) {
    return KIV_SUCCESS;
  }
  mQueue = queue;
  // A step put into a slot by an earlier sequence does not carry over.
  RestoreRegionSteps(row, mState[region].Program);
  const KivStatus status = RunOrderedSteps(mState[region].Program, *row.ProgramOrder);
  mState[region].Opened = 0;
  return status;
}

template <RegionIndex R>
constexpr QueueItemBehaviour OpenBehaviour() {
  return {
      .Parse = RegionOpenParse,
      .Execute = RegionOpenExecute,
      .Usage = RegionOpenUsage,
      .AfterRegister = ResetRowAfterRegister<ResetRegion, R>,
      .Record = &mOpenRecords[R].Item,
  };
}

}  // namespace

// ---------------------------------------------------------------------------
// Words

void TakeRegionWord(ArgList* args, ArgRecord* word, QueueItem* item) {
  item->Selected = 1;
  word->Consumed = 1;
  if (ArgRecord* romFile = ElementAt(args, 1); romFile != nullptr) {
    romFile->Consumed = 1;
    if (GetRomFileName() == nullptr) {
      SetRomFileName(romFile->Argv);
    }
  }
}

bool ReadWordIndex(const char* word, u32* number) {
  const char* rest = word + 2;
  for (u32 i = 0; i < 2 && rest[i] != '\0'; i++) {
    if (rest[i] < '0' || rest[i] > '9') {
      return false;
    }
  }
  u32 value = 0;
  for (u32 i = 0; rest[i] >= '0' && rest[i] <= '9' && value <= kMaxWordIndex * 10; i++) {
    value = value * 10 + static_cast<u32>(rest[i] - '0');
  }
  *number = value;
  return true;
}

// ---------------------------------------------------------------------------
// Decisions

OaKeyFit PlanOaKeyCarry(const u8* systemFid, u32 systemFidSize, const u8* image, u32 imageSize, OaKeyCarry* plan) {
  u32 systemKey = 0;
  u32 systemLength = 0;
  if (systemFid == nullptr || !GetFidOemKey(systemFid, systemFidSize, &systemKey, &systemLength)) {
    return OaKeyFit::NoSystemKey;
  }
  *plan = {systemFid + systemKey, systemLength, 0, 0};
  const u32 fileFid = FindFileFidOffset(image, imageSize);
  if (fileFid == 0) {
    return OaKeyFit::NoFileRecord;
  }
  const u8* fileRecord = CopyFileFid(image, imageSize);
  u32 fileKey = 0;
  u32 fileLength = 0;
  if (fileRecord == nullptr || !GetFidOemKey(fileRecord, GetFileFidSize(), &fileKey, &fileLength) ||
      fileLength < systemLength) {
    return OaKeyFit::DoesNotFit;
  }
  // The FFS file that holds the record: the checksum walk's, else the
  // image's firmware-id file; the record must lie inside it.
  const ByteReader bytes(image, imageSize);
  u32 holder = GetFileFidFileOffset();
  if (holder == 0 || holder > fileFid) {
    holder = FindFidFile(image, imageSize);
  }
  RomFileHeader header;
  const u64 keyAt = u64{fileFid} + fileKey;
  if (holder == 0 || holder > fileFid || !bytes.Read(holder, &header) || !bytes.Contains(keyAt, systemLength)) {
    return OaKeyFit::DoesNotFit;
  }
  const u64 holderSize = u64{header.Size[0]} | u64{header.Size[1]} << 8 | u64{header.Size[2]} << 16;
  if (keyAt + systemLength > holder + holderSize) {
    return OaKeyFit::DoesNotFit;
  }
  plan->KeyAt = static_cast<u32>(keyAt);
  plan->Holder = holder;
  return OaKeyFit::Fits;
}

bool PreserveOaKey(const u8* system, u8* image, u32 imageSize) {
  OaKeyCarry plan;
  if (PlanOaKeyCarry(FindSystemFid(system), GetSystemFidSize(), image, imageSize, &plan) != OaKeyFit::Fits) {
    return false;
  }
  RomFileHeader header;
  if (!ByteReader(image, imageSize).Read(plan.Holder, &header)) {
    return false;
  }
  const u8 fileSum = Checksum8(image + plan.KeyAt, plan.Length);
  const u8 systemSum = Checksum8(plan.Key, plan.Length);
  memcpy(image + plan.KeyAt, plan.Key, plan.Length);
  if ((header.Attributes & kFfsAttributeChecksum) != 0) {
    header.FileChecksum = static_cast<u8>(header.FileChecksum + static_cast<u8>(fileSum - systemSum));
    memcpy(image + plan.Holder, &header, sizeof header);
  }
  return true;
}

KivStatus CheckAreaBlank(const u8* area, u32 length) {
  return AllBytesAre(area, length, 0xFF) || AllBytesAre(area, length, 0x00) ? KIV_ERR_OA_KEY_EMPTY : KIV_SUCCESS;
}

// ---------------------------------------------------------------------------

const u8* GetNewImage() { return mNewImage; }

BlockSelection* TakeRegionSelection() { return EnsureSelection() ? mSelection : nullptr; }

void FreeRegionImages() {
  FreeNewImage();
  FreeKeptImage();
  FreeAsRead();
  if (gFlashEngineSettings.Selection == mSelection) {
    gFlashEngineSettings.Selection = nullptr;
  }
  FreeAndForget(&mSelection);
  mSelectionRows = 0;
  mQueue = nullptr;
}

void ResetRegionItemsState() {
  FreeRegionImages();
  for (u8 i = 0; i < kRegionCount; i++) {
    mState[i] = {};
  }
  memset(mKnMarks, 0, sizeof mKnMarks);
  mSingleFileMode = 0;
  mKeyQuestionAsked = false;
}

void ShowVerifyProgress(u32 total, u32 done, u32 running) {
  constexpr const char* kLead = " Loading File To Verify Memory ...... ";
  if (running != 0) {
    const u32 percent = total != 0 ? static_cast<u32>(u64{done} * 100 / total) : 100;
    gPrint("%s0x%08lX (%d%%) \r", kLead, static_cast<unsigned long>(done), static_cast<int>(percent));
    return;
  }
  gPrint("%sDone%16s\n", kLead, "");
}

constinit const QueueItemBehaviour kBootBlockOpenItem = OpenBehaviour<kBoot>();
constinit const QueueItemBehaviour kMainBiosOpenItem = OpenBehaviour<kMain>();
constinit const QueueItemBehaviour kNvRamOpenItem = OpenBehaviour<kNvram>();
constinit const QueueItemBehaviour kNCBFullOpenItem = OpenBehaviour<kNcbFull>();
constinit const QueueItemBehaviour kNCBKnOpenItem = OpenBehaviour<kNcbKn>();

constinit const QueueItemBehaviour kRegionProgramItems = {
    .Parse = RegionProgramParse,
    .Execute = RegionProgramExecute,
    .Usage = nullptr,
};
