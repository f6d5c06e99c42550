// The global items of every run: UPEI (1), the global item (4), the
// pre-flash check item (94), its placeholder (95, a record only) and the end
// item (96).
#include "GlobalItems.h"

#include "ByteReader.h"
#include "ConsoleOutput.h"
#include "EmbeddedConfig.h"
#include "FileHub.h"
#include "FlashEngine.h"
#include "FlashIfc.h"
#include "HxprCore.h"
#include "HxprEc.h"
#include "InitBiosInfo.h"
#include "ItemBehaviours.h"
#include "KivCore.h"
#include "ModeFilter.h"
#include "MultiTank.h"
#include "OptionControl.h"
#include "OptionState.h"
#include "QzImage.h"
#include "QzRegion.h"
#include "RegionDescriptors.h"
#include "RegionItems.h"
#include "RomFile.h"
#include "RomLayout.h"
#include "SecureFlashLib.h"
#include "SecureFlashRecords.h"
#include "UpdateFlow.h"

namespace {

constinit i16 mRomSizeCompare = kRomSizeNotCompared;
constinit ExitAction mExitActions[kExitActionSlots] = {};
constinit const char* mExitActionWords[kExitActionSlots] = {};
constinit u32 mExitActionCount = 0;
// The exit actions the end item has run to their end.
constinit u32 mExitActionsRun = 0;
// The pre-flash checks ran in this run.
constinit bool mChecksRun = false;

// The FFS file that carries signed QZ data in a ROM file larger than the
// flash: 05CA020A-0FC1-11DC-9011-00173153EBA8.
constexpr EFI_GUID kQzDataContainerGuid = {
    0x05CA020A, 0x0FC1, 0x11DC, {0x90, 0x11, 0x00, 0x17, 0x31, 0x53, 0xEB, 0xA8}};
constexpr u32 kFfsHeaderSize = sizeof(RomFileHeader);

// The items the end item selects again for a next run of the queue: the
// global item, itself, the GPR and CFG items, the secure-flash library item
// and the two secure capsule and recovery items.
constexpr u32 kReselectedIds[] = {Id_QelGlobal,        Id_QelGlobal_End,    Id_GPR, Id_CFG, ID_SECURE_FLASH,
                                  ID_SECFLASH_CAPSULE, ID_SECFLASH_RECOVERY};

void ClearExitActions() {
  for (u32 i = 0; i < kExitActionSlots; i++) {
    mExitActions[i] = nullptr;
    mExitActionWords[i] = nullptr;
  }
  mExitActionCount = 0;
  mExitActionsRun = 0;
}

// ---------------------------------------------------------------------------
// UPEI: signed QZ data carried by the ROM file

void UpeiUploadProgress(u32 offset, u32 total, u32 chunk) {
  PrintStepProgress(" Loading The Signature QZ Data ...... ", offset, total, chunk);
}

u32 GetFfsFileSize(const RomFileHeader& header) {
  return u32{header.Size[0]} | u32{header.Size[1]} << 8 | u32{header.Size[2]} << 16;
}

// Whether the file holds the QZ data container with signed data in it.
bool HasSignedQzData(const ByteReader& file) {
  u64 container = 0;
  RomFileHeader header;
  if (!file.Find(0, &kQzDataContainerGuid, sizeof kQzDataContainerGuid, &container) || !file.Read(container, &header)) {
    return false;
  }
  const u32 size = GetFfsFileSize(header);
  // The search covers the container's own bytes, and no more than the file.
  ByteReader body;
  u64 signature = 0;
  return size > kFfsHeaderSize && file.Sub(container, size - kFfsHeaderSize, &body) &&
         body.Find(0, kSignedImageGuid, sizeof kSignedImageGuid, &signature);
}

KivStatus RunUpeiUpload(QueueItemList*, u32) {
  if (!IsQzrfSelected() && IsQzCapsuleRequested() == 0) {
    return KIV_SUCCESS;
  }
  const char* name = GetRomFileName();
  u8* data = nullptr;
  u32 size = 0;
  if (name == nullptr || LoadRomSizedFile(name, &data, &size) != KIV_SUCCESS || size <= SumBlockSizes()) {
    return KIV_SUCCESS;
  }
  if (!HasSignedQzData(ByteReader(data, size))) {
    return KIV_SUCCESS;
  }
  gPrint(" - QZ Data Sign checking . ok\n");
  if (QzRegionRequest(QZ_SUB_OPEN, nullptr) != KIV_SUCCESS) {
    return KIV_SUCCESS;
  }
  SetQzUploadFallback(false);
  if (BeginQzSignedUpload() != KIV_SUCCESS) {
    SetQzUploadFallback(true);
    if (BeginQzSignedUpload() != KIV_SUCCESS) {
      return KIV_SUCCESS;
    }
  }
  // A failed write shows in the end request's answer.
  (void)WriteQzSignedUpload(data, size, UpeiUploadProgress);
  const KivStatus status = EndQzSignedUpload();
  (void)QzRegionRequest(QZ_SUB_CLOSE, nullptr);
  return status;
}

// ---------------------------------------------------------------------------
// The global item

KivStatus ResetRunStateAfterRegister(QueueItemList*, KivStatus registered) {
  mChecksRun = false;
  SetRomFileName(nullptr);
  ResetSystemRomLayout();
  ResetRomFileState();
  SetWorkingImage(nullptr, 0);
  SetRomIdLength(0, 0);
  gBuiltInRomFlag = 0;
  ModeFilter = nullptr;
  mRomSizeCompare = kRomSizeNotCompared;
  (void)CheckRomFileArgument(nullptr);
  ResetFlashEngine();
  ResetUsageLineCount();
  SetModeOptionEnabled(1);
  // The QZ mode and version, for the items that parse QZ words.
  (void)GetQzRegionInfo();
  return registered;
}

KivStatus QelGlobalParse(ArgList*, QueueItem* item) {
  if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  (void)KeyboardLock(0);
  ResetFlashEngine();
  InitSystemRomLayout();
  InitRomFileState();
  ClearExitActions();
  SetRomIdCheck(1);
  return KIV_SUCCESS;
}

KivStatus QelGlobalExecute(QueueItemList* queue, u32 index) {
  if (ModeFilterRefuses(QueuedItem(queue, index).Class)) {
    return KIV_SUCCESS;
  }
  EnableSmiDelay();
  return KIV_SUCCESS;
}

// ---------------------------------------------------------------------------
// The pre-flash check item

KivStatus RomFileArgumentParse(ArgList* args, QueueItem* item) {
  if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  gFlashEngineSettings.StepMask = FLASH_STEP_ALL;
  item->Selected = 1;
  ArgRecord* first = ListCount(args) > 1 ? *ListGetAt(args, 1) : nullptr;
  (void)CheckRomFileArgument(first != nullptr ? first->Argv : nullptr);
  if (HasRomFile() != 0 && first != nullptr) {
    first->Consumed = 1;
    SetRomFileName(first->Argv);
  }
  return KIV_SUCCESS;
}

// The working image against the system ROM.
i16 CompareSizes(u32 size) {
  if (size == gRomSize) {
    return 0;
  }
  return size < gRomSize ? -1 : 1;
}

// The steps of the pre-flash check, in the order the check runs them.

// The firmware's report and, unless "/JBC" skips it, the EC's block state.
KivStatus CheckFirmwareState() {
  if (const KivStatus status = CheckBiosReport(); status != KIV_SUCCESS) {
    return status;
  }
  if (IsJbcSelected() == 0) {
    return CheckEcBlockState();
  }
  return KIV_SUCCESS;
}

// What the queued regions need of the machine and the file, before the file
// is seen. The system ROM is read for an image check and on a machine
// without an OA block, unless the machine cannot be flashed at run time.
RegionNeeds NeedsOfQueuedRegions() {
  RegionNeeds needs = {};
  CollectRegionNeeds(&needs);
  if (needs.NeedImageCheck != 0 || HasOaBlock() == 0) {
    needs.NeedSystemRom = 1;
  }
  if (IsRuntimeFlashUnavailable() != 0) {
    needs.NeedSystemRom = 0;
  }
  return needs;
}

// The machine's side: its ROM, then the firmware password.
KivStatus ReadMachineSide(const RegionNeeds& needs) {
  if (needs.NeedSystemRom != 0) {
    if (const KivStatus status = ReadSystemRomForCheck(); status != KIV_SUCCESS) {
      return status;
    }
  }
  if (needs.NeedPassword != 0) {
    return AskBiosPassword();
  }
  return KIV_SUCCESS;
}

// Loads the ROM file into loaded's status and, where a region needs the
// file, stops at its failure and lets the tank be chosen. A failure that no
// region needs to stop at stays in loaded: it may still be the check's
// answer.
KivStatus LoadFileForRegions(const RegionNeeds& needs, KivStatus* loaded) {
  *loaded = LoadRomFile();
  if (needs.NeedRomFile == 0) {
    return KIV_SUCCESS;
  }
  if (*loaded != KIV_SUCCESS) {
    return *loaded;
  }
  if (const TankSelectHook select = GetTankSelectHook(); select != nullptr) {
    return select();
  }
  return KIV_SUCCESS;
}

// What the working image's size adds: an image of the ROM's size is checked
// whole, a larger one is split first; eMMC platforms have no FFS check, and
// the OVT modes no split.
void AddWorkingImageNeeds(u32 size, RegionNeeds* needs) {
  if (size == gRomSize) {
    needs->NeedImageCheck = 1;
    needs->NeedFfsCheck = 1;
  } else if (size > gRomSize) {
    needs->NeedQzSplit = 1;
    needs->NeedImageCheck = 1;
  }
  if (IsEmmcPlatform() != 0) {
    needs->NeedFfsCheck = 0;
  }
  if (IsOvtFaultTolerantMode() != 0 || IsOvtNormalMode() != 0) {
    needs->NeedQzSplit = 0;
  }
}

// The checks of the working image: the regions' ROM-id and prepare
// callbacks, then the image's own checks (CheckWorkingImage). status is the
// answer so far, kept when no ROM id is compared.
KivStatus CheckImageForRegions(const RegionNeeds& needs, KivStatus status) {
  (void)DetectSecureImage();
  if (IsRomFileLoaded() != 0) {
    mRomSizeCompare = CompareSizes(GetWorkingImageSize());
  }
  if (const KivStatus check = RunRegionRomIdCallbacks(mRomSizeCompare); check != KIV_SUCCESS) {
    return check;
  }
  if (IsRuntimeFlashUnavailable() == 0) {
    if (const KivStatus prepared = RunRegionPrepareCallbacks(); prepared != KIV_SUCCESS) {
      return prepared;
    }
  }
  return CheckWorkingImage(needs.NeedFfsCheck != 0, status);
}

// The checks of the run, once: the check item runs them in its place; a
// region about to be opened runs them when that place was never reached.
KivStatus RunChecks() {
  mChecksRun = true;
  if (const KivStatus status = CheckFirmwareState(); status != KIV_SUCCESS) {
    return status;
  }
  if (const KivStatus status = BuildSystemRomLayout(); status != KIV_SUCCESS) {
    return status;
  }
  RegionNeeds needs = NeedsOfQueuedRegions();
  if (const KivStatus status = ReadMachineSide(needs); status != KIV_SUCCESS) {
    return status;
  }
  KivStatus loaded = KIV_SUCCESS;
  if (const KivStatus status = LoadFileForRegions(needs, &loaded); status != KIV_SUCCESS) {
    return status;
  }
  SetWorkingImage(GetRomFileData(), GetRomFileSize());
  const u32 size = GetWorkingImageSize();
  if (size == 0) {
    if (needs.NeedRomFile != 0) {
      return KIV_ERR_ROM_SIZE_MISMATCH;
    }
    return needs.NeedQzSplit != 0 ? loaded : KIV_SUCCESS;
  }
  AddWorkingImageNeeds(size, &needs);
  if (needs.NeedQzSplit != 0 && LoadQzRegionInfo() != 0) {
    loaded = SplitRomImage();
    if (loaded != KIV_SUCCESS) {
      return loaded;
    }
  }
  if (needs.NeedImageCheck == 0) {
    return loaded;
  }
  return CheckImageForRegions(needs, loaded);
}

KivStatus RunPreFlashChecks(QueueItemList* queue, u32 index) {
  if (ModeFilterRefuses(QueuedItem(queue, index).Class)) {
    return KIV_SUCCESS;
  }
  return RunChecks();
}

// ---------------------------------------------------------------------------
// The end item

// Registered last but one, the end item sees the whole queue. The options
// are applied whatever the registration answered; its status stands.
KivStatus ApplyDisabledOptionsAfterRegister(QueueItemList* queue, KivStatus registered) {
  if (!IsDelKzpSelected()) {
    ApplyDisabledOptions(queue);
  }
  return registered;
}

bool IsReselected(u32 moduleId) {
  for (const u32 id : kReselectedIds) {
    if (id == moduleId) {
      return true;
    }
  }
  return false;
}

KivStatus QelGlobalEndExecute(QueueItemList* queue, u32 index) {
  // Every item that can write has run (none comes after this one): the
  // machine holds the whole update, and a stop held since the run's first
  // write ends the run here, before the exit actions.
  EndUpdateWrites();
  if (ModeFilterRefuses(QueuedItem(queue, index).Class)) {
    return KIV_SUCCESS;
  }
  mChecksRun = false;
  SetWorkingImage(nullptr, 0);
  SetRomFileName(nullptr);
  SetRomIdCheck(1);
  SetRomIdLength(0, 0);
  (void)CheckRomFileArgument(nullptr);
  FreeFlashPatches();
  FreeRegionImages();
  ResetSystemRomLayout();
  ResetRomFileState();
  ResetFlashEngine();
  ResetUsageLineCount();
  FreeOptionControl();
  ResetQzImageState();
  FreeKeyedStringTable();
  for (u32 i = 0; i < ListCount(queue); i++) {
    QueueItem* item = *ListGetAt(queue, i);
    item->Selected = IsReselected(item->ModuleId) ? 1 : 0;
  }
  (void)DisableFlash();
  for (u32 i = 0; i < mExitActionCount; i++) {
    // The flash is given back already, so an action sends no SMI that would
    // be a safe point: a stop that came since (after the flash disable, say)
    // ends the run before the action asks for its reset, and is told it.
    ActOnStopRequest();
    if (mExitActions[i] != nullptr) {
      mExitActions[i]();
    }
    mExitActionsRun = i + 1;
  }
  // The run's last safe point: after it only the exit path runs, which
  // takes no stop.
  ActOnStopRequest();
  ClearExitActions();
  (void)KeyboardLock(1);
  return KIV_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared values and sub-checks

i16 GetRomSizeCompare() { return mRomSizeCompare; }

KivStatus EnsurePreFlashChecks() { return mChecksRun ? KIV_SUCCESS : RunChecks(); }

KivStatus AppendExitAction(ExitAction action, const char* word) {
  if (mExitActionCount >= kExitActionSlots) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  mExitActionWords[mExitActionCount] = word;
  mExitActions[mExitActionCount++] = action;
  return KIV_SUCCESS;
}

void ResetExitActions() { ClearExitActions(); }

u32 ListActionsNotTaken(QueueItemList* queue, u32 from, const char** words, u32 capacity) {
  u32 count = 0;
  for (u32 i = mExitActionsRun; i < mExitActionCount && count < capacity; i++) {
    if (mExitActions[i] != nullptr && mExitActionWords[i] != nullptr) {
      words[count++] = mExitActionWords[i];
    }
  }
  for (u32 i = from; i < ListCount(queue) && count < capacity; i++) {
    const QueueItem& item = QueuedItem(queue, i);
    const char* word = item.Selected == 1 ? PowerItemWord(item.ModuleId) : nullptr;
    if (word != nullptr) {
      words[count++] = word;
    }
  }
  return count;
}

KivStatus CheckBiosReport() {
  if (HasHxprMessage()) {
    gPrint(" %s \n", GetHxprMessage());
  }
  if (IsHxprErrorReported()) {
    gReport = ReportSilently;
    return KIV_ERR_BIOS_REPORT;
  }
  return KIV_SUCCESS;
}

KivStatus CheckEcBlockState() {
  if (CheckEcInfoMessage() == 0) {
    return KIV_ERR_BIOS_REPORT;
  }
  return CheckEcBattery() ? KIV_SUCCESS : GetEcBatteryError();
}

KivStatus ReadSystemRomForCheck() {
  const u8* rom = GetSystemRomImage();
  if (const KivStatus status = GetSystemRomReadStatus(); status != KIV_SUCCESS) {
    return status;
  }
  if (rom == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  if (!FindSystemRomHoles(rom) && GetSystemRomHoleCount() > kRomHoleRows) {
    return KIV_ERR_TOO_MANY_NCB;
  }
  (void)FindSystemFid(rom);
  return KIV_SUCCESS;
}

KivStatus CheckWorkingImage(bool ffsNeeded, KivStatus status) {
  if (ffsNeeded && AnyRegionNeedsFfsCheck()) {
    gPrint(" - FFS Checksums .................... ");
    if (ValidateFfsChecksums(GetWorkingImageData(), GetWorkingImageSize()) == 0) {
      gPrint("Fail");
      gPrint("\n");
      return KIV_ERR_BIOS_CHECKSUM;
    }
    gPrint("Pass");
    gPrint("\n");
  }
  if (AnyRegionNeedsRomIdCheck()) {
    status = CompareRomId(GetWorkingImageData(), GetWorkingImageSize());
  }
  return status;
}

constinit const QueueItemBehaviour kUpeiItem = {
    .Execute = RunUpeiUpload,
};

constinit const QueueItemBehaviour kQelGlobalItem = {
    .Parse = QelGlobalParse,
    .Execute = QelGlobalExecute,
    .AfterRegister = ResetRunStateAfterRegister,
};

constinit const QueueItemBehaviour kQelGlobalCheckItem = {
    .Parse = RomFileArgumentParse,
    .Execute = RunPreFlashChecks,
};

constinit const QueueItemBehaviour kQelGlobalEndItem = {
    .Execute = QelGlobalEndExecute,
    .AfterRegister = ApplyDisabledOptionsAfterRegister,
};
