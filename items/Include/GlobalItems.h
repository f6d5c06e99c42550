// The items that frame every update run: the global item (resets the run's
// shared state, arms the ROM models), the pre-flash check item (takes the
// ROM file and runs the checks every region item relies on), the signed QZ
// data upload, and the end item (releases what the run built and puts the
// queue back into its registered selection).
#pragma once

#include "KivBase.h"
#include "KivCore.h"
#include "KivStatus.h"

// The working image's size against the system ROM's: 0 equal, -1 smaller,
// 1 larger, kRomSizeNotCompared before the ROM file was loaded and checked.
inline constexpr i16 kRomSizeNotCompared = -2;
i16 GetRomSizeCompare();

// What the end item runs after the run's work, in the order appended (the
// power and engineering items append theirs), each with the word a run that
// is stopped before it names it by. KIV_ERR_OUT_OF_MEMORY when the list is
// full.
using ExitAction = void (*)();
inline constexpr u32 kExitActionSlots = 8;
[[nodiscard]] KivStatus AppendExitAction(ExitAction action, const char* word);

// The words of the run's end actions not taken yet, for a stop
// (KivPackageHooks::ListActionsNotTaken): the exit actions the end item has
// not run, then those the selected power items of the queue from index from
// on would append.
u32 ListActionsNotTaken(QueueItemList* queue, u32 from, const char** words, u32 capacity);
// The word of a power item ("/REBOOT", "/SHUTDOWN"); null for another
// module.
const char* PowerItemWord(u32 moduleId);
// The exit-action list emptied (ResetItemsState).
void ResetExitActions();

// The pre-flash checks for a region about to be opened: KIV_SUCCESS when
// they ran in this run already, else they run now (a run whose parse pass an
// exclusive item ended never reached the check item, yet an item may still
// select a region to write) and their status is returned. No region is
// written without them.
[[nodiscard]] KivStatus EnsurePreFlashChecks();

// The three sub-checks of the pre-flash checks, each KIV_SUCCESS or a status.
[[nodiscard]] KivStatus CheckBiosReport();
[[nodiscard]] KivStatus CheckEcBlockState();
[[nodiscard]] KivStatus ReadSystemRomForCheck();
// The last checks of the working image: its FFS checksums when ffsNeeded
// and a selected region asks for them (KIV_ERR_BIOS_CHECKSUM on a bad one),
// then the firmware-id comparison when a region asks for it, whose status
// replaces status; otherwise status.
[[nodiscard]] KivStatus CheckWorkingImage(bool ffsNeeded, KivStatus status);
