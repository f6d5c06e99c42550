// The OEM activation key items: insert ("/A:") or delete ("/OAD") the key,
// and tell the firmware afterwards that a new key was written.
//
// The key lives in an OA block (the first run of 'J' blocks) or, without
// one, behind the system's "$FID" record. The firmware is offered the change
// first and may carry it out itself; otherwise the items patch a copy of the
// affected flash and rewrite only the blocks that hold the key (and, where
// the key's FFS file carries a data checksum, the file header that holds
// it), so that nothing else of the flash is touched.
#include <string.h>

#include <algorithm>

#include "ArgList.h"
#include "FileHub.h"
#include "FlashEngine.h"
#include "FlashIfc.h"
#include "GlobalItems.h"
#include "HxprOaKey.h"
#include "InitBiosInfo.h"
#include "ItemBehaviours.h"
#include "ItemFamily.h"
#include "KivString.h"
#include "ModeFilter.h"
#include "OaKeyItems.h"
#include "OptionItems.h"
#include "OptionState.h"
#include "Progress.h"
#include "RegionBlocks.h"
#include "RegionDescriptors.h"
#include "RegionItems.h"
#include "RomFile.h"
#include "RomLayout.h"
#include "SecureFlashLib.h"
#include "SecureFlashRecords.h"
#include "SmiBuffer.h"
#include "SmmBufferSecurity.h"
#include "UpdateFlow.h"

namespace {

// The two notices, which share one behaviour.
struct OaKeyMember {
  u32 ModuleId;
  bool Delete;  // false: after an insertion
};

constexpr OaKeyMember kMembers[] = {
    {Id_oaknotify, false},
    {Id_deleteoaknotify, true},
};
static_assert(FamilyIdsUnique(kMembers));

constexpr u8 kBlockTypeOa = 74;  // 'J'
constexpr u8 kPolicyRuntime = 0x04;
// The bytes of the OA area a deletion clears and tests, and that the
// insertion compares in an OA block (with and without runtime flash).
constexpr u32 kOaDeleteLength = 49;
constexpr u32 kOaBlockCompareLength = 73;
constexpr u32 kOaNoRuntimeCompareLength = 49;
constexpr u32 kKeyFileNameSize = 128;

// What the two changing items share: the image copy they patch and the
// blocks they rewrite from it.
struct OaImage {
  u8* Copy;  // gRomSize bytes, flash offset A at Copy + A
  u32 CopySize;
  BlockSelection* Selection;
  u32 SelectionRows;
  u32 SelectedSize;
};

struct OaInsertState {
  char KeyFile[kKeyFileNameSize];
  u8* Key;  // the file hub owns it
  u32 KeySize;
  bool FirmwareHandled;
  bool Written;
};

struct OaDeleteState {
  bool FirmwareHandled;
  bool Written;
  bool RomFileGiven;  // "/OAD" follows a ROM file
};

constinit OaImage mImage = {};
constinit OaInsertState mInsert = {};
constinit OaDeleteState mDelete = {};
constinit QueueItem mInsertItem = {};
constinit QueueItem mDeleteItem = {};

// ---------------------------------------------------------------------------
// Decisions

// 0 when the area is blank (all 0xFF or all 0x00), 191 when it holds the
// key, else 182. The comparison covers count bytes, bounded by the shorter
// of the area and the key.
KivStatus CompareOaKey(const u8* area, u32 areaLength, const u8* key, u32 keySize, u32 count) {
  const u32 length = std::min({count, areaLength, keySize});
  if (CheckAreaBlank(area, length) != KIV_SUCCESS) {
    return KIV_SUCCESS;
  }
  return memcmp(area, key, length) == 0 ? KIV_ERR_OA_KEY_SAME : KIV_ERR_OA_KEY_DIFFERS;
}

// ---------------------------------------------------------------------------
// Buffers

bool EnsureCopy() {
  if (mImage.CopySize != gRomSize) {
    FreeAndForget(&mImage.Copy);
  }
  if (mImage.Copy == nullptr) {
    mImage.Copy = static_cast<u8*>(MemAlloc(gRomSize > 0 ? gRomSize : 1));
    mImage.CopySize = mImage.Copy != nullptr ? gRomSize : 0;
  }
  if (mImage.Copy != nullptr) {
    memset(mImage.Copy, 0, mImage.CopySize);
  }
  return mImage.Copy != nullptr;
}

bool EnsureSelection() {
  const u32 rows = BlockTableRowCount();
  if (mImage.SelectionRows != rows) {
    FreeAndForget(&mImage.Selection);
  }
  if (mImage.Selection == nullptr) {
    mImage.Selection = static_cast<u8*>(MemAlloc(rows > 0 ? rows : 1));
    mImage.SelectionRows = mImage.Selection != nullptr ? rows : 0;
  }
  if (mImage.Selection == nullptr) {
    return false;
  }
  memset(mImage.Selection, 0, mImage.SelectionRows > 0 ? mImage.SelectionRows : 1);
  gFlashEngineSettings.Selection = mImage.Selection;
  return true;
}

KivStatus SelectForWrite(u8 type, u64 start, u64 length) {
  if (!EnsureSelection()) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  mImage.SelectedSize = SelectOaBlocks(mImage.Selection, type, start, length);
  return KIV_SUCCESS;
}

// The copy as the flash holds it: the 'J' blocks read from the flash, or
// the whole system ROM.
KivStatus PrepareOaImage() {
  if (IsEmmcPlatform() != 0) {
    return KIV_SUCCESS;
  }
  if (!EnsureCopy()) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  if (HasOaBlock() != 0) {
    return ReadBlocksOfType(mImage.Copy, kBlockTypeOa);
  }
  const u8* system = GetSystemRomImage();
  if (system == nullptr || GetSystemRomReadStatus() != KIV_SUCCESS || GetSystemRomSize() != mImage.CopySize) {
    return system == nullptr ? KIV_ERR_OUT_OF_MEMORY : GetSystemRomReadStatus();
  }
  memcpy(mImage.Copy, system, mImage.CopySize);
  return KIV_SUCCESS;
}

// Only on an eMMC platform without runtime flash does the firmware alone
// keep the key, with no copy to patch.
bool HasCopyWhereNeeded() {
  return mImage.Copy != nullptr || (IsEmmcPlatform() != 0 && IsRuntimeFlashUnavailable() != 0);
}

// With a ROM file the deletion writes the file's bytes instead.
KivStatus TakeRomImageIntoCopy() {
  const u8* rom = GetRomImageData();
  if (rom == nullptr || GetRomImageSize() != mImage.CopySize) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  memcpy(mImage.Copy, rom, mImage.CopySize);
  return KIV_SUCCESS;
}

// ---------------------------------------------------------------------------
// The key behind "$FID"

KivStatus FindFidArea(OaFidArea* area) { return FindOaFidArea(mImage.Copy, mImage.CopySize, area); }

// Writes the new area bytes into the copy. Under secure flash the changed
// bytes also become the flash patch that writes them: with a data checksum
// the patch starts at the file header that holds the checksum, so that the
// flash never keeps a file whose checksum does not match its bytes; a patch
// that cannot be written by range is refused (74).
KivStatus WriteFidArea(const OaFidArea& area, const u8* bytes, bool patch) {
  u8* copy = mImage.Copy;
  if (const KivStatus status = PatchOaFidArea(copy, mImage.CopySize, area, bytes); status != KIV_SUCCESS) {
    return status;
  }
  if (!patch) {
    return KIV_SUCCESS;
  }
  RomFileHeader header;
  const bool checksummed =
      ByteReader(copy, mImage.CopySize).Read(area.Holder, &header) && (header.Attributes & kFfsAttributeChecksum) != 0;
  auto* record = static_cast<FlashPatch*>(MemAlloc(sizeof(FlashPatch)));
  if (record == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  memset(record, 0, sizeof *record);
  record->Offset = checksummed ? area.Holder : area.At;
  record->Size = area.At + area.Length - record->Offset;
  record->CheckPlacement = 1;
  if (const KivStatus added = AddFlashPatch(record); added != KIV_SUCCESS) {
    return added;
  }
  return ValidateFlashPatches(copy) != 0 ? KIV_SUCCESS : KIV_ERR_PLATFORM_DATA_ALIGNMENT;
}

KivStatus SelectFidBlocks(const OaFidArea& area) {
  if (!EnsureSelection()) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  mImage.SelectedSize = SelectOaFidBlocks(mImage.Selection, area);
  return KIV_SUCCESS;
}

KivStatus CheckCopyAfterPatch() {
  if (ValidateFfsChecksums(mImage.Copy, mImage.CopySize) == 0) {
    return KIV_ERR_BIOS_CHECKSUM;
  }
  return CompareRomId(mImage.Copy, mImage.CopySize);
}

// ---------------------------------------------------------------------------
// Writing the selection

KivStatus WriteSelectionFrom(const u8* image, u8 progressRow) {
  SetProgressContext(progressRow, mImage.SelectedSize);
  return RunBlockSteps(image);
}

KivStatus WritePatches(const u8* image, u32 total) {
  SetProgressContext(PROGRESS_OA_BLOCK, total);
  SumFlashPatchSizes();
  if (const KivStatus status = EraseFlashPatches(); status != KIV_SUCCESS) {
    return status;
  }
  if (const KivStatus status = ProgramFlashPatches(image); status != KIV_SUCCESS) {
    return status;
  }
  return VerifyFlashPatches(image);
}

// ---------------------------------------------------------------------------
// Insertion

// At most kKeyFileNameSize - 1 characters; a longer name is refused.
[[nodiscard]] bool TakeKeyFileName(const char* name) {
  return TakeWordFileName(name, mInsert.KeyFile, sizeof mInsert.KeyFile);
}

// A key larger than largest (what its area or the firmware can take) is
// refused with tooLarge before it is read.
KivStatus LoadKeyFile(u64 largest, KivStatus tooLarge) {
  if (mInsert.Key != nullptr) {
    return KIV_SUCCESS;
  }
  u8* data = nullptr;
  u32 size = 0;
  if (const KivStatus status = LoadBoundedFile(mInsert.KeyFile, largest, tooLarge, &data, &size);
      status != KIV_SUCCESS) {
    return status;
  }
  // An empty key would clear the area: it is no key.
  if (size == 0) {
    return KIV_ERR_FILE_READ;
  }
  mInsert.Key = data;
  mInsert.KeySize = size;
  return KIV_SUCCESS;
}

// The largest key behind "$FID": the system record's key area, or without
// one less than any record holds.
u32 LargestFidKey() {
  u32 at = 0;
  u32 length = 0;
  const u8* record = FindSystemFid(nullptr);
  return record != nullptr && GetFidOemKey(record, GetSystemFidSize(), &at, &length) ? length : kFidRecordMaxSize;
}

// The firmware may take the key itself; 208 to 210 refuse it, and without
// an answer that it did the utility writes the key.
KivStatus OfferOaKeyChange(u8* data, u32 offset, u32 length, bool erase, bool* handled) {
  if (SendOaKeyData(data, offset, length, erase)) {
    *handled = true;
    return KIV_SUCCESS;
  }
  const KivStatus error = GetOaKeyError();
  return error == KIV_ERR_OA_UPDATE_UNSUPPORTED ? KIV_SUCCESS : error;
}

KivStatus InsertIntoFidRecord() {
  // The checksum walk also finds the FFS file that holds the copy's record.
  (void)ValidateFfsChecksums(mImage.Copy, mImage.CopySize);
  if (const KivStatus status = CompareRomId(mImage.Copy, mImage.CopySize); status != KIV_SUCCESS) {
    return status;
  }
  if (const KivStatus status = LoadKeyFile(LargestFidKey(), KIV_ERR_OA_FILE_TOO_LARGE); status != KIV_SUCCESS) {
    return status;
  }
  OaFidArea area = {};
  if (const KivStatus status = FindFidArea(&area); status != KIV_SUCCESS) {
    return status;
  }
  if (const KivStatus status = CompareOaKey(area.SystemKey, area.Length, mInsert.Key, mInsert.KeySize, mInsert.KeySize);
      status != KIV_SUCCESS) {
    return status;
  }
  if (area.Length < mInsert.KeySize) {
    return KIV_ERR_OA_FILE_TOO_LARGE;
  }
  if (const KivStatus status = OfferOaKeyChange(mInsert.Key, 0, mInsert.KeySize, false, &mInsert.FirmwareHandled);
      status != KIV_SUCCESS || mInsert.FirmwareHandled) {
    return status;
  }
  // A record is at most kFidRecordMaxSize bytes, its area less.
  u8 bytes[kFidRecordMaxSize] = {};
  memcpy(bytes, mInsert.Key, mInsert.KeySize);
  if (const KivStatus status = WriteFidArea(area, bytes, IsSecureFlashEnabled() != 0); status != KIV_SUCCESS) {
    return status;
  }
  if (const KivStatus status = CheckCopyAfterPatch(); status != KIV_SUCCESS) {
    return status;
  }
  return SelectFidBlocks(area);
}

// In an OA block, and where the firmware keeps the key without runtime
// flash: the area is the first 'J' run.
KivStatus InsertIntoOaBlock(u32 compareLength) {
  const bool emmc = IsEmmcPlatform() != 0;
  const u32 start = GetOaRunStart(0);
  const u32 size = GetOaRunSize(0);
  // On eMMC the firmware alone takes the key, as much as its request holds.
  const KivStatus loaded =
      emmc ? LoadKeyFile(GetOaKeyDataRoom(), KIV_ERR_OUT_OF_MEMORY) : LoadKeyFile(size, KIV_ERR_OA_FILE_TOO_LARGE);
  if (loaded != KIV_SUCCESS) {
    return loaded;
  }
  if (!emmc) {
    if (size < mInsert.KeySize || u64{start} + size > mImage.CopySize) {
      return KIV_ERR_OA_FILE_TOO_LARGE;
    }
    const KivStatus present = CompareOaKey(mImage.Copy + start, size, mInsert.Key, mInsert.KeySize, compareLength);
    if (present != KIV_SUCCESS) {
      return present;
    }
  }
  if (const KivStatus status = OfferOaKeyChange(mInsert.Key, start, mInsert.KeySize, false, &mInsert.FirmwareHandled);
      status != KIV_SUCCESS || mInsert.FirmwareHandled || emmc) {
    return status;
  }
  memcpy(mImage.Copy + start, mInsert.Key, mInsert.KeySize);
  return SelectForWrite(kBlockTypeOa, start, size);
}

KivStatus FlashInsertedKey() {
  if (IsEmmcPlatform() != 0) {
    // The firmware alone keeps the key there: nothing is selected.
    mInsert.Written = true;
    return KIV_SUCCESS;
  }
  KivStatus status = KIV_SUCCESS;
  if (HasOaBlock() != 0 || IsRuntimeFlashUnavailable() != 0) {
    status = WriteSelectionFrom(mImage.Copy, PROGRESS_OA_BLOCK);
  } else if (IsSecureFlashEnabled() != 0) {
    status = WritePatches(mImage.Copy, mImage.SelectedSize);
  } else {
    status = WriteSelectionFrom(mImage.Copy, PROGRESS_BOOT_BLOCK);
  }
  mInsert.Written = true;
  return status;
}

// The items that write the flash stop once the firmware has changed the key
// itself; the global items, the OEM command phases and the exit actions
// still run.
constexpr u32 kKeptAfterFirmwareChange[] = {
    Id_QelGlobal,      Id_QelGlobal_End, Id_cmd_beginflash, Id_cmd_startflash,
    Id_cmd_afterflash, Id_cmd_beginend,  Id_REBOOT,         Id_SHUTDOWN,
};

void DeselectNonGlobalItems(QueueItemList* queue) {
  for (u32 i = 0; i < ListCount(queue); i++) {
    QueueItem* item = *ListGetAt(queue, i);
    bool kept = false;
    for (const u32 id : kKeptAfterFirmwareChange) {
      kept = kept || item->ModuleId == id;
    }
    if (!kept) {
      item->Selected = 0;
    }
  }
}

void SelectQueuedItem(QueueItemList* queue, u32 moduleId) {
  for (u32 i = 0; i < ListCount(queue); i++) {
    QueueItem* item = *ListGetAt(queue, i);
    if (item->ModuleId == moduleId) {
      item->Selected = 1;
    }
  }
}

KivStatus InsertOaKeyExecute(QueueItemList* queue, u32 index) {
  QueueItem* item = QueuedItemRecord(queue, index);
  if (item == nullptr) {
    return KIV_SUCCESS;
  }
  mInsert.FirmwareHandled = false;
  if (IsTallowMode() != 0) {
    item->Selected = 0;
    const char* value = GetTallowOptionValue();
    if (!TakeKeyFileName(value != nullptr ? value : "")) {
      return KIV_ERR_FILE_OPEN;
    }
  } else if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  if (IsCapsuleOrRecoverySelected()) {
    return KIV_SUCCESS;
  }
  mInsert.Written = false;
  const KivStatus loaded = LoadRomFile();
  if (mInsert.KeyFile[0] == '\0') {
    // Only a Tallow row can name no key file.
    return loaded != KIV_SUCCESS ? loaded : KIV_ERR_FILE_OPEN;
  }
  SetRomFileName(nullptr);
  if (const KivStatus status = PrepareOaImage(); status != KIV_SUCCESS) {
    return status;
  }
  if (!HasCopyWhereNeeded()) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  KivStatus status = KIV_SUCCESS;
  if (IsRuntimeFlashUnavailable() != 0) {
    status = InsertIntoOaBlock(kOaNoRuntimeCompareLength);
  } else if (HasOaBlock() != 0) {
    status = InsertIntoOaBlock(kOaBlockCompareLength);
  } else {
    status = InsertIntoFidRecord();
  }
  if (status != KIV_SUCCESS) {
    return status;
  }
  if (mInsert.FirmwareHandled) {
    DeselectNonGlobalItems(queue);
    return KIV_SUCCESS;
  }
  status = FlashInsertedKey();
  if (mInsert.Written) {
    SelectQueuedItem(queue, Id_oaknotify);
  }
  return status;
}

KivStatus InsertOaKeyParse(ArgList* args, QueueItem* item) {
  mInsert = {};
  item->Selected = 0;
  if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  for (u32 i = 1; i < ListCount(args); i++) {
    ArgRecord* record = *ListGetAt(args, i);
    if (StrLen(record->Argv) < 3 || !OptionStartsWith(record->Argv, "/A:", 3, true)) {
      continue;
    }
    if (!TakeKeyFileName(record->Argv + 3)) {
      return KIV_ERR_FILE_OPEN;
    }
    if (mInsert.KeyFile[0] != '\0') {
      item->Selected = 1;
      record->Consumed = 1;
    }
  }
  return KIV_SUCCESS;
}

// A ROM file of another size than the system ROM cannot carry the key.
KivStatus OaSizeCheck(i16 sizeComparison) {
  return sizeComparison == 0 || sizeComparison == kRomSizeNotCompared ? KIV_SUCCESS : KIV_ERR_ROM_SIZE_MISMATCH;
}

// ---------------------------------------------------------------------------
// Deletion

KivStatus ClearFidRecordKey() {
  OaFidArea area = {};
  if (HasSystemFid() == 0) {
    gPrint(" - Warning: System doesn't have Activation Key, Activation Key update canceled.\n");
    return KIV_ERR_OA_UNSUPPORTED;
  }
  if (const KivStatus status = FindFidArea(&area); status != KIV_SUCCESS) {
    return status;
  }
  // The length first: a record of another layout is not read as a key.
  if (area.Length != kOaDeleteLength) {
    return KIV_ERR_OA_KEY_TOO_LARGE;
  }
  const bool secure = IsSecureFlashEnabled() != 0;
  if ((!secure || !IsBootBlockOpenSelected()) && CheckAreaBlank(area.SystemKey, area.Length) != KIV_SUCCESS) {
    return KIV_ERR_OA_KEY_EMPTY;
  }
  u8 blank[kOaDeleteLength];
  memset(blank, 0xFF, sizeof blank);
  const bool romFile = mDelete.RomFileGiven && HasRomFile() != 0;
  if (const KivStatus status = WriteFidArea(area, blank, secure && !romFile); status != KIV_SUCCESS) {
    return status;
  }
  if (romFile) {
    if (const KivStatus status = TakeRomImageIntoCopy(); status != KIV_SUCCESS) {
      return status;
    }
  }
  return SelectFidBlocks(area);
}

KivStatus ClearOaBlockKey() {
  const u32 start = GetOaRunStart(0);
  const u32 size = GetOaRunSize(0);
  const u32 length = size < kOaDeleteLength ? size : kOaDeleteLength;
  if (u64{start} + length > mImage.CopySize) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  if (CheckAreaBlank(mImage.Copy + start, length) != KIV_SUCCESS) {
    return KIV_ERR_OA_KEY_EMPTY;
  }
  if (mDelete.RomFileGiven && HasRomFile() != 0) {
    if (const KivStatus status = TakeRomImageIntoCopy(); status != KIV_SUCCESS) {
      return status;
    }
  }
  memset(mImage.Copy + start, 0xFF, length);
  return SelectForWrite(kBlockTypeOa, start, size);
}

// A signed ROM file goes to the firmware for its check before the blocks
// are written from it.
KivStatus UploadSignedRomFile() {
  u8* image = mImage.Copy;
  u32 size = mImage.CopySize;
  (void)AttachEmbeddedSignedHeader(&image, &size);
  SecureFlashPolicy policy = {};
  if (!CopyFlashPolicy(&policy)) {
    return KIV_ERR_SECURE_FLASH_POLICY;
  }
  if ((policy.BootBlockMethods & kPolicyRuntime) == 0) {
    return KIV_ERR_SECURE_FLASH_POLICY_UNSUPPORTED;
  }
  NoteSecureSection(SECURE_METHOD_RUNTIME, SECURE_SECTION_BOOT_BLOCK, nullptr, size);
  if (!UploadSecureImage(image, size, 0, ShowVerifyProgress)) {
    return KIV_ERR_LOAD_IMAGE;
  }
  return CommitFlashSession() != 0 ? KIV_ERR_SECURE_FLASH_VERIFY : KIV_SUCCESS;
}

KivStatus FlashDeletedKey() {
  if (HasOaBlock() != 0) {
    const KivStatus status = WriteSelectionFrom(mImage.Copy, PROGRESS_OA_BLOCK);
    mDelete.Written = true;
    return status;
  }
  const bool romFile = mDelete.RomFileGiven && HasRomFile() != 0;
  if (IsSecureFlashEnabled() != 0 && !romFile) {
    const KivStatus status = WritePatches(mImage.Copy, mImage.CopySize);
    mDelete.Written = status == KIV_SUCCESS;
    return status;
  }
  if (IsSecureFlashEnabled() != 0) {
    if (const KivStatus status = UploadSignedRomFile(); status != KIV_SUCCESS) {
      return status;
    }
  }
  const KivStatus status = WriteSelectionFrom(mImage.Copy, PROGRESS_BOOT_BLOCK);
  mDelete.Written = true;
  return status;
}

KivStatus DeleteOaKeyExecute(QueueItemList* queue, u32 index) {
  QueueItem* item = QueuedItemRecord(queue, index);
  if (item == nullptr) {
    return KIV_SUCCESS;
  }
  mDelete.FirmwareHandled = false;
  if (IsTallowMode() != 0) {
    item->Selected = 0;
  } else if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  if (IsCapsuleOrRecoverySelected()) {
    return KIV_SUCCESS;
  }
  mDelete.Written = false;
  if (const KivStatus status = PrepareOaImage(); status != KIV_SUCCESS) {
    return status;
  }
  if (!HasCopyWhereNeeded()) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  if (IsRuntimeFlashUnavailable() != 0) {
    // Nothing was cleared in the copy: whatever the firmware answers, the
    // utility has nothing to write.
    const KivStatus offered = OfferOaKeyChange(nullptr, 0, 0, true, &mDelete.FirmwareHandled);
    if (offered == KIV_SUCCESS && mDelete.FirmwareHandled) {
      DeselectNonGlobalItems(queue);
    }
    return offered;
  }
  KivStatus status = HasOaBlock() != 0 ? ClearOaBlockKey() : ClearFidRecordKey();
  if (status != KIV_SUCCESS) {
    return status;
  }
  status = FlashDeletedKey();
  if (mDelete.Written) {
    SelectQueuedItem(queue, Id_deleteoaknotify);
  }
  return status;
}

KivStatus DeleteOaKeyParse(ArgList* args, QueueItem* item) {
  mDelete = {};
  item->Selected = 0;
  if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  FlashRegionDescriptor& descriptor = RegionDescriptorTable[REGION_DELETE_OEM_ACT_KEY];
  for (u32 i = 1; i < ListCount(args); i++) {
    ArgRecord* record = *ListGetAt(args, i);
    if (!OptionEquals(record->Argv, "/OAD", true)) {
      continue;
    }
    item->Selected = 1;
    record->Consumed = 1;
    ArgRecord** first = ListGetAt(args, 1);
    if (first != nullptr) {
      (*first)->Consumed = 1;
      // Only a word before "/OAD" can name a ROM file.
      if (i >= 2 && GetRomFileName() == nullptr) {
        SetRomFileName((*first)->Argv);
      }
    }
    if (i == 2) {
      mDelete.RomFileGiven = true;
      descriptor.NeedRomFile = 1;
      descriptor.NeedImageCheck = 1;
      descriptor.NeedRomIdCheck = 1;
    }
  }
  BindDeleteOemActKeySelected(&item->Selected);
  return KIV_SUCCESS;
}

// ---------------------------------------------------------------------------
// Notifications

KivStatus NotifyOaKeyChange(QueueItemList* queue, u32 index) {
  QueueItem* item = QueuedItemRecord(queue, index);
  if (item == nullptr) {
    return KIV_SUCCESS;
  }
  if (IsTallowMode() != 0) {
    item->Selected = 0;
  } else if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  if (IsRuntimeFlashUnavailable() != 0) {
    (void)TriggerSmi(SMI_OA_KEY_CHANGED);
    return KIV_SUCCESS;
  }
  const bool keyInBuffer = IsSmmMailboxActive() || HasOaBlock() != 0;
  if (!keyInBuffer && HasSystemFid() == 0) {
    return KIV_SUCCESS;
  }
  u32 copied = 0;
  if (keyInBuffer && gpIntrBuf != nullptr && mInsert.Key != nullptr) {
    copied = mInsert.KeySize < SmiBufferSize ? mInsert.KeySize : SmiBufferSize;
    memcpy(gpIntrBuf, mInsert.Key, copied);
  }
  (void)TriggerSmi(HasOaNotifyFile() != 0 ? SMI_OA_KEY_CHANGED_FILE : SMI_OA_KEY_CHANGED);
  // The key has no business in the buffer once the firmware has seen it.
  if (copied != 0) {
    memset(gpIntrBuf, 0, copied);
  }
  return KIV_SUCCESS;
}

KivStatus OaKeyNotifyExecute(QueueItemList* queue, u32 index) {
  const OaKeyMember* member = FindFamilyMember(kMembers, QueuedItem(queue, index).ModuleId);
  // After a deletion the firmware is told nothing.
  return member != nullptr && !member->Delete ? NotifyOaKeyChange(queue, index) : KIV_SUCCESS;
}

// ---------------------------------------------------------------------------
// Registration

void FreeOaImage() {
  FreeAndForget(&mImage.Copy);
  if (mImage.Selection != nullptr && gFlashEngineSettings.Selection == mImage.Selection) {
    gFlashEngineSettings.Selection = nullptr;
  }
  FreeAndForget(&mImage.Selection);
  mImage = {};
}

KivStatus InsertAfterRegister(QueueItemList*, KivStatus registered) {
  mInsert = {};
  RegionDescriptorTable[REGION_OEM_ACT_KEY] = {
      .RomIdCheck = OaSizeCheck,
      .Selected = &mInsertItem.Selected,
      .NeedPassword = 1,
  };
  return registered;
}

KivStatus DeleteAfterRegister(QueueItemList*, KivStatus registered) {
  mDelete = {};
  RegionDescriptorTable[REGION_DELETE_OEM_ACT_KEY] = {
      .Selected = &mDeleteItem.Selected,
      .NeedPassword = 1,
  };
  return registered;
}

}  // namespace

constinit const QueueItemBehaviour kOaKeyInsertItem = {
    .Parse = InsertOaKeyParse,
    .Execute = InsertOaKeyExecute,
    .AfterRegister = InsertAfterRegister,
    .Record = &mInsertItem,
};

constinit const QueueItemBehaviour kOaKeyDeleteItem = {
    .Parse = DeleteOaKeyParse,
    .Execute = DeleteOaKeyExecute,
    .AfterRegister = DeleteAfterRegister,
    .Record = &mDeleteItem,
};

// The two notices: selected by their item after a write.
constinit const QueueItemBehaviour kOaKeyItems = {
    .Execute = OaKeyNotifyExecute,
};

// ---------------------------------------------------------------------------
// The key area's search and patch

KivStatus FindOaFidArea(const u8* copy, u32 size, OaFidArea* area) {
  OaKeyCarry plan = {};
  const OaKeyFit fit = PlanOaKeyCarry(FindSystemFid(nullptr), GetSystemFidSize(), copy, size, &plan);
  if (fit == OaKeyFit::NoSystemKey) {
    gPrint(" - Warning: System doesn't have Activation Key, Activation Key update canceled.\n");
    return KIV_ERR_OA_UNSUPPORTED;
  }
  if (fit != OaKeyFit::Fits) {
    gPrint(" - Warning: System FID table error, Activation Key update canceled.\n");
    return KIV_ERR_OA_UNSUPPORTED;
  }
  *area = {plan.Key, plan.Length, plan.KeyAt, plan.Holder};
  return KIV_SUCCESS;
}

KivStatus PatchOaFidArea(u8* copy, u32 size, const OaFidArea& area, const u8* bytes) {
  RomFileHeader header;
  const ByteReader image(copy, size);
  if (!image.Read(area.Holder, &header) || !image.Contains(area.At, area.Length)) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  const u8 oldSum = Checksum8(copy + area.At, area.Length);
  const u8 newSum = Checksum8(bytes, area.Length);
  memcpy(copy + area.At, bytes, area.Length);
  if ((header.Attributes & kFfsAttributeChecksum) != 0) {
    header.FileChecksum = static_cast<u8>(header.FileChecksum + static_cast<u8>(oldSum - newSum));
    memcpy(copy + area.Holder, &header, sizeof header);
  }
  return KIV_SUCCESS;
}

u32 SelectOaBlocks(BlockSelection* selection, u8 type, u64 start, u64 length) {
  const BlockInfo* rows = BlockTableRows();
  u32 sum = 0;
  for (u32 i = 0; rows != nullptr && i < BlockTableRowCount(); i++) {
    const u64 first = rows[i].StAddr;
    const bool overlaps = first < start + length && start < first + rows[i].BlockSize;
    const bool chosen = rows[i].Type == type && overlaps;
    selection[i] = chosen ? kSelectWrite : 0;
    sum += chosen ? rows[i].BlockSize : 0;
  }
  return sum;
}

u32 SelectOaFidBlocks(BlockSelection* selection, const OaFidArea& area) {
  const u32 start = area.Holder < area.At ? area.Holder : area.At;
  return SelectOaBlocks(selection, kBlockTypeBoot, start, u64{area.At} + area.Length - start);
}

void ResetOaKeyItemsState() {
  FreeOaImage();
  mInsert = {};
  mDelete = {};
}
