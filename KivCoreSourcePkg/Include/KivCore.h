// The spine of the utility: queue items, the argument list, the hook tables
// and the run sequence.
//
// Every module of the utility is a queue item: one static record with its id,
// callbacks and flags, filled and appended to the global queue by the
// module's registration function. The registration functions run in the
// order of the build's registration table; the parse pass lets every item
// look at the argument list and select itself; the execute pass runs the
// selected items in queue order until one fails.
#pragma once

#include <span>

#include "ItemList.h"
#include "KivBase.h"
#include "KivStatus.h"
#include "OsServices.h"

// ---------------------------------------------------------------------------
// Argument list

struct ArgRecord {
  char* Argv;   // the word; argv text is borrowed, merged and default words are heap copies
  u8 Consumed;  // set by the parse callback that took the word
  u8 Origin;    // ARG_ORIGIN_*
};

enum : u8 {
  ARG_ORIGIN_COMMAND_LINE = 0,
  ARG_ORIGIN_EMBEDDED = 1,
  ARG_ORIGIN_DEFAULT = 4,
};

// ArgList is declared with the OS services: ItemList<ArgRecord*>.

// ---------------------------------------------------------------------------
// Queue items

struct QueueItem;
using QueueItemList = ItemList<QueueItem*>;

// A parse step that answers anything but KIV_SUCCESS ends the parse pass
// (KIV_ERR_UNKNOWN_COMMAND shows the usage screen); an execute step that does
// ends the execute pass and becomes the run's status.
using QueueParseFunction = KivStatus (*)(ArgList* args, QueueItem* item);
using QueueExecuteFunction = KivStatus (*)(QueueItemList* queue, u32 index);
// part 1: head lines; part 0: option lines.
using QueueUsageFunction = void (*)(int part, u32 index);
using QueueFailFunction = void (*)(QueueItemList* queue, u32 index);

#pragma pack(push, 1)
struct QueueItem {
  u32 ModuleId;                  // row of ModuleIdNames
  const char* Name;              // set by two modules only; nothing in the core reads it
  QueueParseFunction Parse;      // null: the item takes no words
  QueueExecuteFunction Execute;  // null: nothing to run
  QueueUsageFunction Usage;      // null: no usage lines
  QueueFailFunction Fail;        // null: nothing to do after a failed execute
  u8 Selected;                   // 1: runs in the execute pass
  u8 Exclusive;                  // 1: ends the parse pass once selected
  u16 Priority;                  // stored, never read: the queue order is the registration order
  u8 Class;                      // execution-mode class bits for the mode filter
  u8 FlashItem;                  // 1 for the region open items
};
#pragma pack(pop)
static_assert(sizeof(QueueItem) == 4 + 5 * sizeof(void*) + 6);
static_assert(offsetof(QueueItem, Selected) == 4 + 5 * sizeof(void*));

// The record an execute or usage step runs for: the queue's item at index.
// An index past the queue, which the run sequence never gives, answers an
// empty record (module id 0, class 0).
const QueueItem& QueuedItem(QueueItemList* queue, u32 index);
// The same record for a step that changes it (its selected flag); null when
// the queue holds none at index, which the caller checks.
QueueItem* QueuedItemRecord(QueueItemList* queue, u32 index);

// Appends an item at the end of the queue (no sorting, no duplicate check).
// KIV_ERR_OUT_OF_MEMORY when the node cannot be allocated.
[[nodiscard]] KivStatus PushQueueItem(QueueItemList* queue, QueueItem* item);

enum class QueueAppend : u8 { No, Yes };

// Copies a module's constant record into its live record and, when append
// is Yes, appends it. Returns KIV_SUCCESS or KIV_ERR_OUT_OF_MEMORY.
[[nodiscard]] KivStatus RegisterQueueItem(QueueItemList* queue, QueueItem* record, const QueueItem& initial,
                                          QueueAppend append = QueueAppend::Yes);

// What an item does beyond its record: its callbacks and the work its
// registration does beside filling and appending the record. It lives with
// the item in the item's package; the build's item table (Build/) names it.
// Every slot may be null. Items of one family share one behaviour; its
// callbacks tell the members apart by the record's module id.
struct QueueItemBehaviour {
  QueueParseFunction Parse;      // null: the item takes no words
  QueueExecuteFunction Execute;  // null: nothing to run
  QueueUsageFunction Usage;      // null: no usage lines
  QueueFailFunction Fail;        // null: nothing to do after a failed execute
  // Runs before the record is filled; null: nothing.
  void (*BeforeRegister)();
  // Runs after the record was filled (and appended) and its keyword
  // registered, with the status of that; its answer is the registration
  // function's. Null: the registration's status stands.
  KivStatus (*AfterRegister)(QueueItemList* queue, KivStatus registered);
  // The item's own live record, for an item whose callbacks read it (before
  // the first registration it is all zero, as every record is); null: the
  // build keeps the record. Only a behaviour of a single item has one.
  QueueItem* Record;
};

// The behaviour of an item that is a record only.
extern const QueueItemBehaviour kRecordOnly;

// One row of the build's item table.
struct QueueItemRow {
  QueueItem Initial;                    // the record's constant values; the callbacks come from Behaviour
  const char* Keyword;                  // registered for the item's id after the record; null: none
  QueueAppend Append;                   // No: the record is filled but stays out of the queue
  const QueueItemBehaviour* Behaviour;  // never null
};

// The body of every registration function: the behaviour's BeforeRegister,
// the live record (the behaviour's own, or else record) filled from the row and the behaviour's callbacks (and
// appended), the keyword, then the behaviour's AfterRegister. Returns
// KIV_SUCCESS, KIV_ERR_OUT_OF_MEMORY, or what AfterRegister answers.
[[nodiscard]] KivStatus RegisterTableItem(QueueItemList* queue, QueueItem* record, const QueueItemRow& row);

// ---------------------------------------------------------------------------
// Run-wide values

typedef int (*PrintFunction)(const char* format, ...) KIV_PRINTF(1, 2);
// Prints the exit report of a failed run; returns the status the run exits
// with.
using ReportFunction = KivStatus (*)(KivStatus status);
using UsageOverrideFunction = void (*)(const char* word, const char* message, QueueItemList* queue);

extern KivStatus gStatus;
extern PrintFunction gPrint;
extern ReportFunction gReport;
extern UsageOverrideFunction gUsageOverride;
extern u8 gQuietFlag;
extern ArgList gArgList;
extern QueueItemList gQueueItemList;

// The run's status becomes status unless the run has failed already: the
// first failure is the one the run ends with.
void RecordFailure(KivStatus status);

// ---------------------------------------------------------------------------
// Hook tables

using PreInitHook = void (*)();
using PreParseHook = void (*)(ArgList* args, u8* continueFlag);
using ParseHook = bool (*)(int argc, char** argv, ArgList* args, QueueItemList* queue);
using RegisterHook = KivStatus (*)(QueueItemList* queue);
using StartupHook = bool (*)(ArgList* args, u32 countSoFar);
using ExitHook = void (*)();
using FinalExitHook = void (*)(ArgList* args);

inline constexpr u32 kRegisterHookNameSize = 64;

// The fixed hook tables of one build. Empty (null) slots are skipped.
struct KivHookTables {
  std::span<const PreInitHook> PreInit;
  std::span<const PreParseHook> PreParse;
  std::span<const ParseHook> Parse;
  std::span<const RegisterHook> Register;
  // One name per register slot, for the registration trace; the last slot
  // may have none.
  std::span<const char[kRegisterHookNameSize]> RegisterNames;
  std::span<const StartupHook> Startup;
  std::span<const FinalExitHook> FinalExit;
};

// A hook run around a flash-interface SMI; KIV_SUCCESS lets the next one run.
// It sees the request's data (the image a write sends, the buffer a read
// fills) and its progress callback, but changes neither.
using SmiHook = KivStatus (*)(u32 smiValue, u32 flashAddress, u32 length, const void* data, const void* progress);
using ResetHook = void (*)();

// How the packages reach each other through the core: fixed when the
// program is linked, by the build's wiring (Build/), the one place that
// knows every package. The core and the firmware interfaces call these and
// name no package above them. Unlike the hook tables, tests never swap them.
struct KivPackageHooks {
  // One reset per package, the core's first, in this order (ResetCoreState).
  std::span<const ResetHook> Reset;
  // Flash access given back to the firmware around a wait for a key, and
  // taken again after it; ReacquireFlash answers as the flash enable does
  // (KIV_ERR_WRITE_PROTECTED, KIV_ERR_POWER_CORD, KIV_ERR_PLATFORM_CONDITION
  // when the firmware refuses).
  KivStatus (*ReleaseFlash)();
  KivStatus (*ReacquireFlash)();
  // True while flash access is held.
  bool (*IsFlashHeld)();
  // Decides the platform-mode flags of the option state before the
  // arguments are checked.
  void (*DetectPlatformMode)();
  // True once the firmware's secure-flash policy was read.
  bool (*IsFlashPolicyLoaded)();
  // Run before and after every flash-interface SMI, in order, until one
  // answers non-zero.
  std::span<const SmiHook> PreSmi;
  std::span<const SmiHook> PostSmi;
  // The words of the actions the run takes at its end (a restart, a
  // switch-off) that it has not taken yet: those already put on the end's
  // list and those the selected items of the queue from index from on would
  // put there. At most capacity of them go to words; returns how many did.
  // Null: the run has none.
  u32 (*ListActionsNotTaken)(QueueItemList* queue, u32 from, const char** words, u32 capacity);
};

extern const KivPackageHooks kKivPackageHooks;

// The build's tables. The program's entry installs them before KivMain.
extern const KivHookTables* gHookTables;
void InstallHookTables(const KivHookTables* tables);

// Exit-hook slots, run in this order at exit. Most are filled at run time by
// the module that set up what the hook releases, so each hook runs only for
// what was really set up.
enum ExitHookSlot : u32 {
  EXIT_SLOT_PAUSE_ON_ERROR = 0,
  EXIT_SLOT_KOVU_AFTER_FLASH = 1,
  EXIT_SLOT_KOVU_CLOSING = 2,
  EXIT_SLOT_FLASH_LOG = 3,
  EXIT_SLOT_PROCESS_COMPLETED = 4,
  EXIT_SLOT_FILE_HUB = 5,
  EXIT_SLOT_DISABLE_FLASH = 6,
  EXIT_SLOT_UNUSED = 7,
  EXIT_SLOT_BIOS_INFO = 8,
  EXIT_SLOT_PLATFORM_MEMORY = 9,
  EXIT_SLOT_LOG_FILE = 10,
  EXIT_SLOT_EMPTY = 11,
  EXIT_HOOK_SLOTS = 12,
};

void SetExitHook(ExitHookSlot slot, ExitHook hook);
ExitHook GetExitHook(ExitHookSlot slot);

// ---------------------------------------------------------------------------
// Run sequence

// The utility's main. Returns only for the root-check refusal; every other
// run ends in ExitProgram.
KivStatus KivMain(int argc, char** argv);

void InitCore();
void RunPreInitHooks();
void RunPreParseHooks(ArgList* args, u8* continueFlag);
bool RunParseHooks(int argc, char** argv, ArgList* args, QueueItemList* queue);
[[nodiscard]] KivStatus RegisterAllQueueItems(QueueItemList* queue);
// Number of start-up hooks that returned true.
u32 RunStartupHooks(ArgList* args);
void RunExitHooks();
void RunFinalExitHooks(ArgList* args);
void RunParsePass();
void RunExecutePass();
[[noreturn]] void ShowUsageAndExit(const char* word, const char* message);
// The usage screen without its options line, for runs under the Tallow
// filter (a UsageOverrideFunction): the items' head lines, their option
// lines, "Unknown command or option : <word>" and "ERROR : <message>" when
// given; an unknown word fails the run with KIV_ERR_UNKNOWN_COMMAND.
void ReportUnknownOptionShort(const char* word, const char* message, QueueItemList* queue);
void CleanupCore();

// The platform-independent steps of ExitProgram: report a nonzero gStatus
// through gReport, CleanupCore, the requested machine reset, the final exit
// hooks. A second call (an exit hook that ends the run again) does nothing.
void FinishRun(ArgList* args);

void PauseOnErrorHook();

// A reset of the machine that the run asks for. It is carried out through
// the platform's services when the run ends, after the exit hooks, so that
// the flash log is sent and flash access handed back first, and before the
// final exit hooks (the port the reset control register needs is still
// open then). The first request of a run is the one carried out; a later
// one is dropped.
enum class MachineReset : u8 { None = 0, Reboot, PowerOff, ResetControl };
// The chipset's reset control register, and the values written to it.
inline constexpr u16 kResetControlPort = 0xCF9;
inline constexpr u8 kResetControlSoft = 0x04;
inline constexpr u8 kResetControlHard = 0x06;
inline constexpr u8 kResetControlGlobal = 0x0E;
// resetControlValue is written to kResetControlPort for ResetControl and
// ignored otherwise; word is the action's word, which a stop names when it
// keeps the machine up ("/REBOOT").
void RequestMachineReset(MachineReset kind, u8 resetControlValue, const char* word);
MachineReset GetRequestedMachineReset();

// The machine switched off (PowerOff) or restarted (Reboot, ResetControl)
// now, through the platform's services. On Linux the request only starts
// the system's shutdown and returns, and the UEFI simulation only records
// it: the run must not go on as if nothing had happened. From then on
// IsMachineGoingDown answers true, the execute pass ends after the item that
// asked, and no flash erase or write is sent any more (FlashWritesAllowed).
// Its first step is the last safe point before the machine goes down, also
// in the exit path, which takes no other stop: a request to stop the run
// that came before it keeps the machine up. During the run it ends the run
// there (StopRun), whatever the writes hold, as nothing is written after
// it; once the run is ending its status and flash-log record stand, and a
// run that ends with success says what it did not take.
void SwitchMachineNow(MachineReset kind);
bool IsMachineGoingDown();
// False once the machine was asked to go down, or once an update waits for
// the next start (IsUpdatePending): the firmware applies that update over
// the flash as it was when it took it, so nothing the run would still write
// may come between.
bool FlashWritesAllowed();

// The flash bracket around a wait for the user: flash access is handed back
// to the firmware while the user reads and taken again afterwards.
// ReleaseFlashForWait answers whether the run held the access before.
bool ReleaseFlashForWait();
// Takes flash access again when the run held it before the wait (heldBefore,
// what ReleaseFlashForWait answered); access not held before is not taken.
// KIV_SUCCESS, or the firmware's refusal (KIV_ERR_WRITE_PROTECTED,
// KIV_ERR_POWER_CORD, KIV_ERR_PLATFORM_CONDITION, KIV_ERR_BIOS_BUFFER): the
// run no longer holds the access, and must not go on flashing.
KivStatus ReacquireFlashAfterWait(bool heldBefore);

// The run's writes, one rule over the whole update. BeginUpdateWrite is
// called before every request that writes the flash or makes the firmware
// write it: an erase or write of the SMI flash interface, a session of the
// EC's own flash, a QZ commit, a runtime whole-image request, a Tallow
// package, an OEM key the firmware writes. The first call of a run is the
// last safe point before anything is written: a request to stop the run
// from outside (Ctrl-C) that came before it cancels the update there
// (StopRun). From then on such a request is held until the end item calls
// EndUpdateWrites, once every item that can write has run (the queue puts
// them all before it), so that a stop never leaves the update part written:
// not a region erased or half written, nor a region written and the EC
// area, the key, a hole or the QZ regions after it not. A failed write ends
// the run with its own status as always. EndUpdateWrites is a safe point:
// a request held meanwhile ends the run there, through StopRun.
void BeginUpdateWrite();
void EndUpdateWrites();
// A safe point outside the platform's own (an SMI, a wait for a key): a
// request to stop the run that is pending ends it here through StopRun,
// unless the run's writes hold it. The end item takes one before each of
// its exit actions, which send no SMI of their own once the flash is given
// back.
void ActOnStopRequest();

// A request to stop the run from outside (Ctrl-C) takes effect: the run
// ends through ExitProgram, and a reset it requested is not carried out.
// Before the run's first write (BeginUpdateWrite) the update is cancelled:
// the run's own failure status, else KIV_ERR_CANCELLED. After it the
// platform holds the request until every write is done (EndUpdateWrites),
// so the stop undoes nothing and the run ends with the status it has,
// saying that the stop came after the update was written and which of its
// actions at the end it did not take. While an update waits for the next
// start (IsUpdatePending) the exit path's power-off warning says what the
// run leaves, and its status stands.
[[noreturn]] void StopRun();
// The platform calls this the first time the run's writes hold a stop: the
// run says that it finishes the update before it stops.
void NoteStopHeld();

// Returns the run-wide state of every package and of the installed platform
// to what a new process has, so that one process can run the utility again
// (tests, fuzz targets): the build's reset list (KivPackageHooks::Reset),
// then the platform's own reset. The one reset a test calls.
void ResetCoreState();
// The core's own part of it (run sequence, options, console, files,
// configuration, verbose log, SMI data buffer, secure SMM mailbox).
void ResetCorePackageState();

// ---------------------------------------------------------------------------
// Argument list

void BuildArgList(ArgList* args, int argc, char** argv);
void FreeArgList();
// Applies the edition's argument rules and default words; ends the run
// itself when the words are not acceptable.
void CheckArguments(ArgList* args);

// ---------------------------------------------------------------------------
// Module ids

// Name text of a module id; "" for an id without a row.
const char* GetModuleIdName(u32 moduleId);

// Pre-parse slot 0: does nothing.
void PreParseNop(ArgList* args, u8* continueFlag);
