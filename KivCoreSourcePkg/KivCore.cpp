// The run sequence (KivMain) and the queue it runs: item registration, the
// parse and execute passes, the hook tables, the exit path and the core's
// reset.
#include "KivCore.h"

#include "CallbackRegistry.h"
#include "ConsoleOutput.h"
#include "EmbeddedConfig.h"
#include "FileHub.h"
#include "ModeFilter.h"
#include "OptionState.h"
#include "RegionDescriptors.h"
#include "ResourceContainer.h"
#include "SmiDataBuffer.h"
#include "SmmBufferSecurity.h"
#include "UpdateFlow.h"
#include "UsageScreens.h"
#include "VerboseLog.h"

constinit KivStatus gStatus = KIV_SUCCESS;
constinit PrintFunction gPrint = nullptr;
constinit ReportFunction gReport = nullptr;
constinit UsageOverrideFunction gUsageOverride = nullptr;
constinit u8 gQuietFlag = 0;
constinit ArgList gArgList;
constinit QueueItemList gQueueItemList;
constinit const KivHookTables* gHookTables = nullptr;

namespace {

constinit ExitHook mExitHooks[EXIT_HOOK_SLOTS] = {};
constinit bool mRunFinished = false;
constinit MachineReset mRequestedReset = MachineReset::None;
constinit u8 mResetControlValue = 0;
constinit const char* mRequestedResetWord = nullptr;
constinit bool mMachineGoingDown = false;
// The run has sent a request that writes (BeginUpdateWrite), and a stop is
// held until every item that can write has run (EndUpdateWrites).
constinit bool mWritesBegun = false;
constinit bool mWritesHeld = false;
// The queue index of the item the execute pass runs.
constinit u32 mExecuting = 0;
constexpr u32 kMostActionsNamed = 8;

void CarryOutRequestedReset() {
  if (mRequestedReset != MachineReset::None) {
    SwitchMachineNow(mRequestedReset);
  }
}

// The words of the actions a stop keeps the run from taking: the reset it
// requested already, then what the end item has not run yet. The reset is
// dropped.
u32 TakeActionsNotTaken(const char** words, u32 capacity) {
  u32 count = 0;
  if (mRequestedReset != MachineReset::None && mRequestedResetWord != nullptr) {
    words[count++] = mRequestedResetWord;
  }
  mRequestedReset = MachineReset::None;
  if (kKivPackageHooks.ListActionsNotTaken != nullptr) {
    count += kKivPackageHooks.ListActionsNotTaken(&gQueueItemList, mExecuting + 1, words + count, capacity - count);
  }
  return count;
}

// What a stop says once the run's writes are done.
void SayStoppedAfterWrites() {
  const char* words[kMostActionsNamed] = {};
  const u32 count = TakeActionsNotTaken(words, kMostActionsNamed);
  gPrint(" Stopped after the update was written");
  for (u32 i = 0; i < count; i++) {
    gPrint("%s%s", i == 0 ? ": " : ", ", words[i]);
  }
  gPrint(count != 0 ? " not taken.\n" : ".\n");
}

// The last safe point before the machine goes down (SwitchMachineNow).
// Answers true when a stop keeps it up.
bool StopKeepsMachineUp() {
  if (gOsServices->StopRequested == nullptr || !gOsServices->StopRequested()) {
    return false;
  }
  if (!mRunFinished) {
    StopRun();
  }
  // The run is ending: its report line or power-off warning and its
  // flash-log record are out already, and say how it ended.
  if (gStatus == KIV_SUCCESS && IsUpdatePending() == 0) {
    SayStoppedAfterWrites();
  }
  mRequestedReset = MachineReset::None;
  return true;
}

const char kRootRefusal[] =
    "\nMovrane requires root privileges. Please re-run the application with required privileges.\n";

}  // namespace

void InstallHookTables(const KivHookTables* tables) { gHookTables = tables; }

constinit const QueueItemBehaviour kRecordOnly = {};

KivStatus PushQueueItem(QueueItemList* queue, QueueItem* item) {
  return ListPushBack(queue, item) ? KIV_SUCCESS : KIV_ERR_OUT_OF_MEMORY;
}

QueueItem* QueuedItemRecord(QueueItemList* queue, u32 index) {
  // The list answers an index past its end with its last element, which is
  // another item's record.
  if (index >= ListCount(queue)) {
    return nullptr;
  }
  QueueItem* const* item = ListGetAt(queue, index);
  return item != nullptr ? *item : nullptr;
}

const QueueItem& QueuedItem(QueueItemList* queue, u32 index) {
  static constinit const QueueItem kNoItem = {};
  const QueueItem* item = QueuedItemRecord(queue, index);
  return item != nullptr ? *item : kNoItem;
}

KivStatus RegisterQueueItem(QueueItemList* queue, QueueItem* record, const QueueItem& initial, QueueAppend append) {
  *record = initial;
  if (append == QueueAppend::No) {
    return KIV_SUCCESS;
  }
  return PushQueueItem(queue, record);
}

KivStatus RegisterTableItem(QueueItemList* queue, QueueItem* record, const QueueItemRow& row) {
  const QueueItemBehaviour& behaviour = *row.Behaviour;
  QueueItem* live = behaviour.Record != nullptr ? behaviour.Record : record;
  if (behaviour.BeforeRegister != nullptr) {
    behaviour.BeforeRegister();
  }
  QueueItem initial = row.Initial;
  initial.Parse = behaviour.Parse;
  initial.Execute = behaviour.Execute;
  initial.Usage = behaviour.Usage;
  initial.Fail = behaviour.Fail;
  const KivStatus status = RegisterQueueItem(queue, live, initial, row.Append);
  // The keyword is registered whether or not the record could be appended.
  if (row.Keyword != nullptr) {
    RegisterOptionKeyword(static_cast<i32>(row.Initial.ModuleId), row.Keyword);
  }
  if (behaviour.AfterRegister != nullptr) {
    return behaviour.AfterRegister(queue, status);
  }
  return status;
}

void RecordFailure(KivStatus status) {
  if (gStatus == KIV_SUCCESS) {
    gStatus = status;
  }
}

void SetExitHook(ExitHookSlot slot, ExitHook hook) {
  if (slot < EXIT_HOOK_SLOTS) {
    mExitHooks[slot] = hook;
  }
}

ExitHook GetExitHook(ExitHookSlot slot) { return slot < EXIT_HOOK_SLOTS ? mExitHooks[slot] : nullptr; }

void InitCore() {
  ListInit(&gArgList);
  ListInit(&gQueueItemList);
  InitFileHub();
  InitCallbackRegistry();
}

void RunPreInitHooks() {
  for (PreInitHook hook : gHookTables->PreInit) {
    if (hook != nullptr) {
      hook();
    }
  }
}

void RunPreParseHooks(ArgList* args, u8* continueFlag) {
  for (PreParseHook hook : gHookTables->PreParse) {
    if (*continueFlag == 0) {
      break;
    }
    if (hook != nullptr) {
      hook(args, continueFlag);
    }
  }
}

bool RunParseHooks(int argc, char** argv, ArgList* args, QueueItemList* queue) {
  for (ParseHook hook : gHookTables->Parse) {
    if (hook != nullptr && hook(argc, argv, args, queue)) {
      return true;
    }
  }
  return false;
}

KivStatus RegisterAllQueueItems(QueueItemList* queue) {
  const std::span<const RegisterHook> slots = gHookTables->Register;
  const std::span<const char[kRegisterHookNameSize]> names = gHookTables->RegisterNames;
  KivStatus result = KIV_SUCCESS;
  for (u32 slot = 0; slot < slots.size(); slot++) {
    if (slots[slot] == nullptr) {
      continue;
    }
    const char* name = slot < names.size() ? names[slot] : "";
    KIV_TRACE(2, "Enter \"%s\"\n", name);
    result = slots[slot](queue);
    KIV_TRACE(2, "Leave \"%s\" (%x)\n", name, result);
    if (result != KIV_SUCCESS) {
      break;
    }
  }
  return result;
}

u32 RunStartupHooks(ArgList* args) {
  u32 count = 0;
  for (StartupHook hook : gHookTables->Startup) {
    if (hook != nullptr && hook(args, count)) {
      count++;
    }
  }
  return count;
}

void RunExitHooks() {
  // A hook may fill a later slot; read each slot when it is reached.
  for (u32 slot = 0; slot < EXIT_HOOK_SLOTS; slot++) {
    if (mExitHooks[slot] != nullptr) {
      mExitHooks[slot]();
    }
  }
}

void RunFinalExitHooks(ArgList* args) {
  for (FinalExitHook hook : gHookTables->FinalExit) {
    if (hook != nullptr) {
      hook(args);
    }
  }
}

void RunParsePass() {
  for (u32 i = 0; i < ListCount(&gQueueItemList); i++) {
    QueueItem* item = *ListGetAt(&gQueueItemList, i);
    if (item->Parse == nullptr) {
      continue;
    }
    gStatus = item->Parse(&gArgList, item);
    if (gStatus != KIV_SUCCESS) {
      return;
    }
    if (item->Exclusive == 1 && item->Selected == 1) {
      return;
    }
  }
}

void RunExecutePass() {
  for (u32 i = 0; i < ListCount(&gQueueItemList); i++) {
    QueueItem* item = *ListGetAt(&gQueueItemList, i);
    mExecuting = i;
    // Selected is read now: an earlier item may have changed it.
    if (item->Execute != nullptr && item->Selected == 1) {
      gStatus = item->Execute(&gQueueItemList, i);
    }
    if (gStatus != KIV_SUCCESS) {
      if (item->Fail != nullptr) {
        item->Fail(&gQueueItemList, i);
      }
      return;
    }
    // The machine is on its way down: what the items after this one would
    // do it would not live to see, and flash they wrote would meet the
    // shutdown half way.
    if (IsMachineGoingDown()) {
      return;
    }
  }
}

namespace {

// The usage screen: every item's head lines, the options line (when the
// screen has one), every item's option lines, then the unknown word and the
// error text when given. An unknown word fails the run.
void PrintUsageScreen(const char* word, const char* message, QueueItemList* queue, bool optionsLine) {
  for (u32 i = 0; i < ListCount(queue); i++) {
    QueueItem* item = *ListGetAt(queue, i);
    if (item->Usage != nullptr) {
      item->Usage(1, i);
    }
  }
  if (optionsLine) {
    // The options line is not counted for the pager.
    const u8 mark = MarkUsageLines();
    PrintBoxLine(" Options:");
    KeepUsageLineCount(mark, 0);
  }
  for (u32 i = 0; i < ListCount(queue); i++) {
    QueueItem* item = *ListGetAt(queue, i);
    if (item->Usage != nullptr) {
      item->Usage(0, i);
    }
  }
  if (word != nullptr) {
    gPrint("Unknown command or option : %s\n", word);
  }
  if (message != nullptr) {
    gPrint("ERROR : %s", message);
  }
  if (word != nullptr) {
    gStatus = KIV_ERR_UNKNOWN_COMMAND;
  }
}

}  // namespace

void ReportUnknownOptionShort(const char* word, const char* message, QueueItemList* queue) {
  PrintUsageScreen(word, message, queue, false);
}

void ShowUsageAndExit(const char* word, const char* message) {
  if (gUsageOverride != nullptr) {
    gUsageOverride(word, message, &gQueueItemList);
  } else {
    PrintUsageScreen(word, message, &gQueueItemList, true);
  }
  ExitProgram(&gArgList);
}

void CleanupCore() {
  FreeArgList();
  ListClear(&gQueueItemList);
  // The container and the items handed out of it are released with it.
  ResetResourceContainer();
  RunExitHooks();
}

void FinishRun(ArgList* args) {
  if (mRunFinished) {
    return;
  }
  mRunFinished = true;
  if (IsUpdatePending() != 0) {
    PrintPowerOffWarning();
  }
  if (gStatus != KIV_SUCCESS) {
    gStatus = gReport(gStatus);
  }
  CleanupCore();
  CarryOutRequestedReset();
  RunFinalExitHooks(args);
}

void RequestMachineReset(MachineReset kind, u8 resetControlValue, const char* word) {
  if (mRequestedReset != MachineReset::None) {
    return;
  }
  mRequestedReset = kind;
  mResetControlValue = resetControlValue;
  mRequestedResetWord = word;
}

MachineReset GetRequestedMachineReset() { return mRequestedReset; }

void SwitchMachineNow(MachineReset kind) {
  if (StopKeepsMachineUp()) {
    return;
  }
  mMachineGoingDown = true;
  // Switched off or restarted, the machine applies what the firmware holds.
  SetUpdatePending(0);
  if (kind == MachineReset::Reboot) {
    gOsServices->RebootSystem();
  } else if (kind == MachineReset::PowerOff) {
    gOsServices->PowerOffSystem();
  } else if (kind == MachineReset::ResetControl) {
    gOsServices->SmiWrite8(kResetControlPort, mResetControlValue);
  }
}

bool IsMachineGoingDown() { return mMachineGoingDown; }

bool FlashWritesAllowed() { return !mMachineGoingDown && IsUpdatePending() == 0; }

void ExitProgram(ArgList* args) {
  gOsServices->ExitProgram(args);
  __builtin_trap();  // a platform's ExitProgram never returns
}

bool ReleaseFlashForWait() {
  const bool held = kKivPackageHooks.IsFlashHeld();
  // Handing access back cannot fail: without access held it does nothing.
  (void)kKivPackageHooks.ReleaseFlash();
  return held;
}

KivStatus ReacquireFlashAfterWait(bool heldBefore) {
  // Access the run did not hold is not taken: a wait before the words are
  // checked (the usage screen's pages) must leave the flash alone, and a
  // run that needs access asks for it itself.
  return heldBefore ? kKivPackageHooks.ReacquireFlash() : KIV_SUCCESS;
}

void ActOnStopRequest() {
  if (!mWritesHeld && gOsServices->HoldStopRequests != nullptr) {
    gOsServices->HoldStopRequests(0);
  }
}

void BeginUpdateWrite() {
  if (mWritesHeld) {
    return;
  }
  // Nothing is written yet: a stop that came before this request cancels
  // the update, and this request is not sent.
  if (!mWritesBegun) {
    ActOnStopRequest();
  }
  mWritesBegun = true;
  mWritesHeld = true;
  if (gOsServices->HoldStopRequests != nullptr) {
    gOsServices->HoldStopRequests(1);
  }
}

void EndUpdateWrites() {
  mWritesHeld = false;
  ActOnStopRequest();
}

void NoteStopHeld() {
  // A progress line may stand unfinished: the notice goes below it.
  gPrint("\n Stop requested: finishing the update being written first.\n");
}

void StopRun() {
  // An update pending for the next start: the exit path's power-off warning
  // says what the run leaves, and its status stands.
  if (IsUpdatePending() != 0) {
    mRequestedReset = MachineReset::None;
    ExitProgram(&gArgList);
  }
  if (!mWritesBegun) {
    mRequestedReset = MachineReset::None;
    RecordFailure(KIV_ERR_CANCELLED);
    ExitProgram(&gArgList);
  }
  // The platform held the stop from the first write until every item that
  // can write had run: the machine holds the whole update, and reporting it
  // cancelled would tell a script that the old firmware is still there.
  SayStoppedAfterWrites();
  ExitProgram(&gArgList);
}

void PauseOnErrorHook() {
  // A quiet run, typed or from the built-in command line, never waits.
  if (gStatus == KIV_SUCCESS || gQuietFlag != 0 || IsQuietSelected()) {
    return;
  }
  gPrint("<Press any key to continue>\r");
  // Flash is taken again only when it was held before the prompt: a run that
  // failed before start-up has no flash interface to call.
  const bool reenableFlash = ReleaseFlashForWait();
  KeyboardLock(1);
  (void)GetKey();
  KeyboardLock(0);
  if (reenableFlash) {
    // The run has failed and its status is reported already, so a refusal
    // here cannot change how it ends; it leaves the access not held, and the
    // hand-back at exit then has nothing to give back.
    (void)ReacquireFlashAfterWait(reenableFlash);
  }
  gPrint("%28s\r\n", "");
}

KivStatus KivMain(int argc, char** argv) {
  u8 continueFlag = 1;

  SetExitHook(EXIT_SLOT_PAUSE_ON_ERROR, PauseOnErrorHook);
  SetExitHook(EXIT_SLOT_PROCESS_COMPLETED, PrintProcessCompleted);
  InitCore();
  RunPreInitHooks();
  BuildArgList(&gArgList, argc, argv);

  if (gOsServices->GetEffectiveUserId != nullptr && gOsServices->GetEffectiveUserId() != 0) {
    gPrint("%s", kRootRefusal);
    return KIV_ERR_UNDEFINED;
  }

  RunPreParseHooks(&gArgList, &continueFlag);
  if (continueFlag == 0) {
    ExitProgram(&gArgList);
  }
  gStatus = LoadResourceContainer(argc, argv);
  if (gStatus != KIV_SUCCESS) {
    ExitProgram(&gArgList);
  }
  gStatus = PlatformStartUp(&gArgList);
  if (gStatus != KIV_SUCCESS) {
    ExitProgram(&gArgList);
  }
  gStatus = RegisterAllQueueItems(&gQueueItemList);
  if (gStatus != KIV_SUCCESS) {
    ExitProgram(&gArgList);
  }
  if (RunParseHooks(argc, argv, &gArgList, &gQueueItemList)) {
    ExitProgram(&gArgList);
  }
  CheckArguments(&gArgList);

  RunParsePass();
  if (gStatus != KIV_SUCCESS) {
    ShowUsageAndExit(nullptr, nullptr);
  }
  if (ListCount(&gArgList) <= 1) {
    ShowUsageAndExit(nullptr, nullptr);
  }
  for (u32 i = 1; i < ListCount(&gArgList); i++) {
    ArgRecord* record = *ListGetAt(&gArgList, i);
    if (record->Consumed == 0) {
      ShowUsageAndExit(record->Argv, nullptr);
    }
  }

  RunExecutePass();
  ExitProgram(&gArgList);
}

void ResetCorePackageState() {
  FreeArgList();
  ListClear(&gQueueItemList);
  for (ExitHook& hook : mExitHooks) {
    hook = nullptr;
  }
  gStatus = KIV_SUCCESS;
  gPrint = nullptr;
  gReport = nullptr;
  gUsageOverride = nullptr;
  gQuietFlag = 0;
  mRunFinished = false;
  mRequestedReset = MachineReset::None;
  mResetControlValue = 0;
  mRequestedResetWord = nullptr;
  mMachineGoingDown = false;
  mWritesBegun = false;
  mWritesHeld = false;
  mExecuting = 0;
  ResetOptionState();
  ResetLog();
  ResetResourceContainer();
  ResetEmbeddedConfig();
  HubFreeAll();
  ResetRegionDescriptors();
  ResetUsageLineCount();
  SetUpdatePending(0);
  ResetSmiDataBuffer();
  ResetSmmMailboxState();
  ModeFilter = nullptr;
}

void ResetCoreState() {
  for (ResetHook reset : kKivPackageHooks.Reset) {
    reset();
  }
  // The platform comes last: the packages give their buffers back through
  // its services first.
  if (gOsServices != nullptr && gOsServices->ResetPlatformState != nullptr) {
    gOsServices->ResetPlatformState();
  }
}

void PreParseNop(ArgList*, u8*) {}
