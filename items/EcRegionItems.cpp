// The EC region items: "/E" writes the EC blocks (type 3) of the system
// flash from the ROM file, "/ECUF" only when the file's EC version is newer
// than the flash's. Both are rows of the region items' machine
// (RegionRows.h): a descriptor whose status-map and prepare callbacks the
// pre-flash checks call, and six program slots that the execute step runs in
// the order 1, 2, 5, 3, 4, 6.
#include "EcItems.h"

#include <string.h>

#include "ByteReader.h"
#include "ConsoleOutput.h"
#include "FlashEngine.h"
#include "FlashIfc.h"
#include "InitBiosInfo.h"
#include "ItemBehaviours.h"
#include "ItemFamily.h"
#include "Jept.h"
#include "JeptRecords.h"
#include "ModeFilter.h"
#include "OptionItems.h"
#include "OptionState.h"
#include "Progress.h"
#include "RegionDescriptors.h"
#include "RegionItems.h"
#include "RegionRows.h"
#include "RomFile.h"
#include "RomLayout.h"
#include "SecureFlashLib.h"

namespace {

constexpr u8 kEcOrder[kProgramSlots] = {1, 2, 5, 3, 4, 6};
// The version comparison reads at most this much of the EC area from flash.
constexpr u32 kVersionReadSize = 0x10000;

enum EcIndex : u8 { kRegion, kUpdate, kEcCount };

struct EcState {
  u32 EcStart;
  u32 EcSize;
  u8 MergeMode;     // "/E": the file is an EC image, merged into a system copy
  u8 UpdateNeeded;  // "/ECUF": the file's EC version is newer
  u32 SelectedSize;
  RegionStep Steps[kProgramSlots];
};

const RegionRow& Row(EcIndex index);

constinit EcState mState[kEcCount] = {};
// Each record stands in an aligned slot of its own (the records are packed).
struct alignas(8) ItemSlot {
  QueueItem Item;
};
constinit ItemSlot mRecords[kEcCount] = {};
constinit u8* mMergeBuffer = nullptr;
constinit u32 mMergeBufferSize = 0;

void RemoveWriteSteps(EcIndex index) {
  for (u32 slot = kPrepareSlot; slot <= kProgramSlots; slot++) {
    mState[index].Steps[slot - 1] = nullptr;
  }
}

KivStatus WriteEcBlocks(EcIndex index, const u8* image) {
  if (image == nullptr || TakeRegionSelection() == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  return WriteSelected(image, Row(index).ProgressRow, mState[index].SelectedSize);
}

// ---------------------------------------------------------------------------
// "/E"

KivStatus RegionPrepare() {
  if (IsFlashPolicyLoaded() && IsSecureImage() == 0) {
    return KIV_ERR_SECURE_FLASH_FILE;
  }
  if (HasEcBlock() == 0) {
    RemoveWriteSteps(kRegion);
    return KIV_ERR_NO_EC_BLOCKS;
  }
  mState[kRegion].EcStart = GetEcRunStart(0);
  mState[kRegion].EcSize = GetEcRunSize(0);
  return KIV_SUCCESS;
}

// Slot 1: the system ROM copy the EC image is merged into.
KivStatus MergeCopyStep() {
  if (mState[kRegion].MergeMode == 0) {
    return KIV_SUCCESS;
  }
  const u8* system = GetSystemRomImage();
  if (system == nullptr || GetSystemRomReadStatus() != KIV_SUCCESS) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  const u32 size = GetSystemRomSize();
  if (mMergeBuffer != nullptr && mMergeBufferSize != size) {
    FreeAndForget(&mMergeBuffer);
  }
  if (mMergeBuffer == nullptr) {
    mMergeBuffer = static_cast<u8*>(MemAlloc(size > 0 ? size : 1));
    if (mMergeBuffer == nullptr) {
      return KIV_ERR_OUT_OF_MEMORY;
    }
    mMergeBufferSize = size;
  }
  memcpy(mMergeBuffer, system, size);
  return KIV_SUCCESS;
}

// Slot 2 in merge mode: the file, checked as an EC image, goes into the
// system copy at the EC area's start.
KivStatus MergeStep() {
  if (IsSecureFlashEnabled() != 0) {
    return KIV_ERR_SECURE_FLASH_UNSUPPORTED;
  }
  const u8* image = GetRomImageData();
  const u32 size = GetRomImageSize();
  if (image == nullptr || mMergeBuffer == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  RomEcImageHeader header = {};
  u8 found = 0;
  if (CheckEcImage(image, size, &header, &found) == 0) {
    return found != 0 ? KIV_ERR_EC_ROM_CHECKSUM : KIV_ERR_EC_HEADER_TABLE;
  }
  return MergeEcImage(mMergeBuffer, mMergeBufferSize, image, size, mState[kRegion].EcStart, mState[kRegion].EcSize);
}

// Slot 2 otherwise: the file must hold the EC area.
KivStatus RegionSizeStep() { return GetRomImageSize() < mState[kRegion].EcSize ? KIV_ERR_EC_ROM_INVALID : KIV_SUCCESS; }

KivStatus RegionStatusMap(i16 sizeComparison) {
  if (sizeComparison == 0) {
    return KIV_SUCCESS;
  }
  if (sizeComparison != -1 || IsFlashPolicyLoaded()) {
    return KIV_ERR_ROM_SIZE_MISMATCH;
  }
  // A smaller file is an EC image: none of the whole-image checks apply.
  mState[kRegion].MergeMode = 1;
  mState[kRegion].Steps[1] = MergeStep;
  FlashRegionDescriptor& descriptor = RegionDescriptorTable[REGION_EC];
  descriptor.NeedFfsCheck = 0;
  descriptor.NeedRomIdCheck = 0;
  return KIV_SUCCESS;
}

KivStatus RegionWriteStep();
KivStatus RegionSecureWriteStep();

// Slot 3: the EC blocks; under secure flash the write goes through the
// firmware's signed session.
KivStatus RegionSelectStep() {
  BlockSelection* selection = TakeRegionSelection();
  if (selection == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  mState[kRegion].SelectedSize = SelectBlocks(selection, Row(kRegion).BlockType, false);
  if (IsSecureFlashEnabled() != 0) {
    mState[kRegion].Steps[kWriteSlot - 1] = Row(kRegion).SecureWrite;
  }
  return KIV_SUCCESS;
}

KivStatus RegionWriteStep() {
  return WriteEcBlocks(kRegion, mState[kRegion].MergeMode != 0 ? mMergeBuffer : GetRomImageData());
}

KivStatus RegionSecureWriteStep() {
  if (const KivStatus opened = OpenSignedSession(Row(kRegion)); opened != KIV_SUCCESS) {
    return opened;
  }
  return WriteEcBlocks(kRegion, GetRomImageData());
}

// ---------------------------------------------------------------------------
// "/ECUF"

KivStatus UpdateStatusMap(i16 sizeComparison) { return sizeComparison != 0 ? KIV_ERR_ROM_SIZE_MISMATCH : KIV_SUCCESS; }

KivStatus UpdatePrepare() {
  if (!GetEcBlockRange(&mState[kUpdate].EcStart, &mState[kUpdate].EcSize)) {
    RemoveWriteSteps(kUpdate);
    return KIV_ERR_NO_EC_BLOCKS;
  }
  return KIV_SUCCESS;
}

// Where the EC's version lies: from the firmware's "$ECB" record, or else
// the first EC block and the version fields of the ROM information.
// *compare is false when the record says the versions are not compared.
bool FindEcVersionPlace(EcVersionPlace* place, bool* compare) {
  u32 start = 0;
  u32 size = 0;
  if (!GetEcBlockRange(&start, &size)) {
    return false;
  }
  (void)LocateEcInfoBlock();
  if (const RomEcInfoBlock* block = GetEcInfoBlock(); block != nullptr) {
    *place = {
        .Start = block->EcStart, .Size = block->EcSize, .Offset = block->VersionOffset, .Mask = block->VersionMask};
    *compare = (block->Flags & 0x01) != 0;
    return true;
  }
  *place = {.Start = start, .Size = GetEcRunSize(0), .Offset = 0, .Mask = 0};
  if (gBlockTable != nullptr) {
    place->Offset = gBlockTable->Head.ECVersionOffset;
    place->Mask = gBlockTable->Head.ECVersionMask;
  }
  *compare = true;
  return true;
}

KivStatus CompareEcVersion(const u8* image, u32 imageSize, u8* updateNeeded) {
  if (image == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  EcVersionPlace place = {};
  bool compare = false;
  if (!FindEcVersionPlace(&place, &compare)) {
    return KIV_ERR_EC_DENIES_UPDATE;
  }
  if (!compare) {
    return KIV_SUCCESS;
  }
  const u32 length = place.Size < kVersionReadSize ? place.Size : kVersionReadSize;
  u8* area = static_cast<u8*>(MemAlloc(kVersionReadSize));
  if (area == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  KivStatus status = ReadFlashBlock(place.Start, length, area, nullptr);
  if (status != KIV_SUCCESS) {
    status = KIV_ERR_FLASH_READ;
  } else {
    status = DecideEcUpdate(area, length, image, imageSize, place, updateNeeded);
  }
  (void)MemFree(area);
  return status;
}

KivStatus UpdateSelectStep();

// Slot 2: the file's EC image is checked and its version compared.
KivStatus UpdateCheckStep() {
  if (const KivStatus status = LoadRomFile(); status != KIV_SUCCESS) {
    return status;
  }
  EcState& state = mState[kUpdate];
  if (const KivStatus status =
          CheckEcUpdateImage(GetRomImageData(), GetRomImageSize(), state.EcStart, state.EcSize, &state.UpdateNeeded);
      status != KIV_SUCCESS) {
    return status;
  }
  if (mState[kUpdate].UpdateNeeded != 0) {
    mState[kUpdate].Steps[kPrepareSlot - 1] = UpdateSelectStep;
  } else {
    gPrint(" Embedded Controller in system is newer than in ROM file.  EC not updated.\n");
  }
  return KIV_SUCCESS;
}

KivStatus UpdateSelectStep() {
  BlockSelection* selection = TakeRegionSelection();
  if (selection == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  mState[kUpdate].SelectedSize = SelectBlocks(selection, Row(kUpdate).BlockType, false);
  return KIV_SUCCESS;
}

// Nothing is written unless the comparison found the file newer.
KivStatus UpdateWriteStep() {
  if (mState[kUpdate].UpdateNeeded == 0) {
    return KIV_SUCCESS;
  }
  return WriteEcBlocks(kUpdate, GetRomImageData());
}

// ---------------------------------------------------------------------------
// The rows and the callbacks

// What both EC rows are: one item each, which takes its word and runs its
// program steps itself (no open steps), over the EC blocks.
constexpr RegionRow EcRow(RegionRow row) {
  row.ProgramId = row.OpenId;
  row.ProgramOrder = &kEcOrder;
  row.BlockType = kBlockTypeEc;
  row.BackupType = kNoBackup;
  row.ProgressRow = PROGRESS_EC_BLOCK;
  row.BackupProgressRow = PROGRESS_EC_BLOCK;
  row.SectionBit = SECURE_SECTION_EC;
  row.PolicyTest = true;
  return row;
}

constexpr RegionRow kRows[kEcCount] = {
    EcRow({.OpenId = Id_SECFlash,
           .Word = "/E",
           .JeptBit = HXPR_JEPT_E,
           .Slot = REGION_EC,
           .Bind = BindSECFlashSelected,
           .RomIdCheck = RegionStatusMap,
           .Prepare = RegionPrepare,
           .NeedSystemRom = 0,
           .Program = {MergeCopyStep, RegionSizeStep, RegionSelectStep, RegionWriteStep, NoStep, nullptr},
           .SecureWrite = RegionSecureWriteStep}),
    EcRow({.OpenId = Id_SECUFlash,
           .Word = "/ECUF",
           .JeptBit = HXPR_JEPT_ECUF,
           .Slot = REGION_EC_UPDATE,
           .Bind = BindSECUFlashSelected,
           .RomIdCheck = UpdateStatusMap,
           .Prepare = UpdatePrepare,
           .NeedSystemRom = 1,
           .Program = {NoStep, UpdateCheckStep, nullptr, UpdateWriteStep, NoStep, NoStep},
           .SecureWrite = nullptr}),
};

const RegionRow& Row(EcIndex index) { return kRows[index]; }

EcIndex IndexOf(u32 moduleId) { return static_cast<EcIndex>(FindRegionRow(kRows, moduleId)); }

// The state and the descriptor back to the row's: the descriptor's needs
// come back too, which a merge of an earlier parse cleared.
void ResetEc(EcIndex index) {
  const RegionRow& row = Row(index);
  mState[index] = {};
  RestoreRegionSteps(row, mState[index].Steps);
  FillRegionDescriptor(row, &mRecords[index].Item.Selected);
}

KivStatus EcParse(ArgList* args, QueueItem* item) {
  const EcIndex index = IndexOf(item->ModuleId);
  if (index == kEcCount) {
    return KIV_SUCCESS;
  }
  const RegionRow& row = Row(index);
  ResetEc(index);
  item->Selected = 0;
  if (ModeFilterRefuses(item->Class) || (index == kRegion && IsCapsuleOrRecoverySelected())) {
    return KIV_SUCCESS;
  }
  if (const KivStatus status = TakeRegionWords(args, item, row); status != KIV_SUCCESS) {
    return status;
  }
  row.Bind(&item->Selected);
  return KIV_SUCCESS;
}

KivStatus EcExecute(QueueItemList* queue, u32 index) {
  QueueItem* item = ElementAt(queue, index);
  const EcIndex ec = item != nullptr ? IndexOf(item->ModuleId) : kEcCount;
  if (ec == kEcCount || ModeFilterRefuses(item->Class) || IsCapsuleOrRecoverySelected()) {
    return KIV_SUCCESS;
  }
  return RunOrderedSteps(mState[ec].Steps, *Row(ec).ProgramOrder);
}

template <EcIndex I>
constexpr QueueItemBehaviour EcBehaviour() {
  return {
      .Parse = EcParse,
      .Execute = EcExecute,
      .AfterRegister = ResetRowAfterRegister<ResetEc, I>,
      .Record = &mRecords[I].Item,
  };
}

}  // namespace

// ---------------------------------------------------------------------------
// Decisions

KivStatus CheckEcUpdateImage(const u8* image, u32 size, u32 ecStart, u32 ecSize, u8* updateNeeded) {
  ByteReader area;
  if (image == nullptr || !ByteReader(image, size).Sub(ecStart, ecSize, &area)) {
    return KIV_ERR_EC_ROM_INVALID;
  }
  // The EC image's checksum covers its own area, not the whole ROM file.
  RomEcImageHeader header = {};
  u8 found = 0;
  if (CheckEcImage(area.Data(), static_cast<u32>(area.Size()), &header, &found) == 0) {
    return found != 0 ? KIV_ERR_EC_ROM_CHECKSUM : KIV_ERR_EC_HEADER_TABLE;
  }
  return CompareEcVersion(image, size, updateNeeded);
}

KivStatus DecideEcUpdate(const u8* systemArea, u32 systemLength, const u8* image, u32 imageSize,
                         const EcVersionPlace& place, u8* updateNeeded) {
  u32 systemVersion = 0;
  u32 fileVersion = 0;
  if (!ByteReader(systemArea, systemLength).ReadU32(place.Offset, &systemVersion) ||
      !ByteReader(image, imageSize).ReadU32(u64{place.Start} + place.Offset, &fileVersion)) {
    return KIV_ERR_EC_HEADER_TABLE;
  }
  *updateNeeded = (systemVersion & place.Mask) < (fileVersion & place.Mask) ? 1 : 0;
  return KIV_SUCCESS;
}

KivStatus MergeEcImage(u8* system, u32 systemSize, const u8* ec, u32 ecLength, u32 ecStart, u32 ecSize) {
  if (system == nullptr || ec == nullptr || ecLength == 0 || ecLength > ecSize ||
      u64{ecStart} + ecLength > systemSize) {
    return KIV_ERR_EC_ROM_INVALID;
  }
  memcpy(system + ecStart, ec, ecLength);
  return KIV_SUCCESS;
}

void ResetEcRegionItemsState() {
  FreeAndForget(&mMergeBuffer);
  mMergeBufferSize = 0;
  for (EcState& state : mState) {
    state = {};
  }
}

constinit const QueueItemBehaviour kSECFlashItem = EcBehaviour<kRegion>();
constinit const QueueItemBehaviour kSECUFlashItem = EcBehaviour<kUpdate>();
