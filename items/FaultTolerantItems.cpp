// The fault-tolerant flash items: the start (25), called by the main-block
// write, and the end (26), which runs in its own place once the start
// selected it.
#include "FaultTolerantItems.h"

#include <stdio.h>

#include "FlashEngine.h"
#include "FlashIfc.h"
#include "InitBiosInfo.h"
#include "ItemBehaviours.h"
#include "ModeFilter.h"
#include "OptionState.h"
#include "Progress.h"
#include "RomFile.h"
#include "RegionItems.h"
#include "RomLayout.h"

namespace {

// Only the OVT filter passes the items' class.
constexpr u8 kFaultTolerantClass = ITEM_CLASS_OVT;
constexpr int kProgressDone = 255;

void PrintBackupProgress(int progress) {
  constexpr char kLabel[] = " Fault Tolerant Backup............... ";
  if (progress == kProgressDone || progress < 0) {
    gPrint("%sdone                \n", kLabel);
  } else {
    gPrint("%s(%d%%) \r", kLabel, progress);
  }
}

// Waits for the firmware's backup, showing its progress. A firmware that
// does not confirm the start is not waited for. The main block is written
// only over a finished backup: one that is still running after
// kMaxFaultTolerantPolls answers, or a poll left unanswered, fails the run.
KivStatus RunFaultTolerantBackup() {
  if (!StartFaultTolerantBackup()) {
    return KIV_SUCCESS;
  }
  bool shown = false;
  for (u32 polls = 0; polls < kMaxFaultTolerantPolls; polls++) {
    const FaultTolerantPoll poll = PollFaultTolerantBackup();
    if (poll == FaultTolerantPoll::Unanswered) {
      break;
    }
    // An answer that no longer reports a running backup reads as done.
    PrintBackupProgress(poll == FaultTolerantPoll::Running ? GetFaultTolerantProgress() : kProgressDone);
    if (poll == FaultTolerantPoll::Finished) {
      return KIV_SUCCESS;
    }
    shown = true;
  }
  if (shown) {
    gPrint("\n");  // the report starts on a line of its own
  }
  return KIV_ERR_PLATFORM_CONDITION;
}

// Rewrites the blocks of the type the firmware named from the ROM image,
// with a selection of the engine's own for the time of the write.
KivStatus ReflashFaultTolerantBlocks() {
  const u8* image = GetRomImageData();
  if (image == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  const int type = GetFaultTolerantBlockType();
  // A firmware that names no type asks for nothing to be rewritten.
  if (type > 0) {
    const u32 rows = BlockTableRowCount();
    auto* selection = static_cast<BlockSelection*>(MemAlloc(rows != 0 ? rows : 1));
    if (selection == nullptr) {
      return KIV_ERR_OUT_OF_MEMORY;
    }
    SetProgressContext(PROGRESS_OVT_FT_BLOCK, SelectBlocks(selection, static_cast<u8>(type), false));
    const BlockSelection* saved = gFlashEngineSettings.Selection;
    gFlashEngineSettings.Selection = selection;
    const KivStatus status = RunBlockSteps(image);
    gFlashEngineSettings.Selection = saved;
    (void)MemFree(selection);
    if (status != KIV_SUCCESS) {
      return status;
    }
  }
  FaultTolerantBlocksDone();
  return KIV_SUCCESS;
}

KivStatus FTFlashParse(ArgList*, QueueItem* item) {
  if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  // Only the start selects the end.
  if (item->ModuleId == Id_FT_ED_Flash) {
    item->Selected = 0;
  }
  return KIV_SUCCESS;
}

KivStatus FTFlashExecute(QueueItemList* queue, u32 index) {
  const QueueItem& item = QueuedItem(queue, index);
  if (item.ModuleId != Id_FT_ED_Flash) {
    return FTFlashStExecute(queue, index);
  }
  if (ModeFilterRefuses(item.Class)) {
    return KIV_SUCCESS;
  }
  FaultTolerantFlashDone();
  return KIV_SUCCESS;
}

}  // namespace

KivStatus FTFlashStExecute(QueueItemList* queue, u32) {
  if (ModeFilterRefuses(kFaultTolerantClass)) {
    return KIV_SUCCESS;
  }
  if (HasFtBackupBlock() == 0 || IsOvtNormalMode() != 0 || IsCapsuleOrRecoverySelected()) {
    return KIV_SUCCESS;
  }
  gPrint(" - Fault Tolerance Flash Support Enable.\n");
  if (!QueryFaultTolerantSupport()) {
    return KIV_SUCCESS;
  }
  if (const KivStatus status = RunFaultTolerantBackup(); status != KIV_SUCCESS) {
    return status;
  }
  if (const KivStatus status = ReflashFaultTolerantBlocks(); status != KIV_SUCCESS) {
    return status;
  }
  FaultTolerantStartDone();
  for (u32 i = 0; i < ListCount(queue); i++) {
    QueueItem* const* queued = ListGetAt(queue, i);
    if (queued != nullptr && *queued != nullptr && (*queued)->ModuleId == Id_FT_ED_Flash) {
      (*queued)->Selected = 1;
    }
  }
  return KIV_SUCCESS;
}

constinit const QueueItemBehaviour kFaultTolerantItems = {
    .Parse = FTFlashParse,
    .Execute = FTFlashExecute,
};
