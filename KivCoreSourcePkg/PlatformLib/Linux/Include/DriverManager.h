// The utility kernel driver: found, built, loaded and unloaded by the Linux
// programs themselves.
#pragma once

#include "KivCore.h"

// Pre-parse hooks.
void ScanDriverOptions(ArgList* args, u8* continueFlag);
void CheckSecureBootDriver(ArgList* args, u8* continueFlag);
// Start-up hooks; true when the hook did its work.
bool LoadDriverHook(ArgList* args, u32 countSoFar);
bool MakeDriverHook(ArgList* args, u32 countSoFar);
bool GenDriverHook(ArgList* args, u32 countSoFar);
// Final exit hook.
void UnloadDriverHook(ArgList* args);
// True when "/MAKEDRV" or "/GENDRV" built the driver: the run ends then.
bool WasDriverBuilt();
// The open driver's handle, -1 when the driver is not open.
int GetDriverHandle();
// Why the driver could not be had: KIV_ERR_MAKE_DRIVER (not built) or
// KIV_ERR_LOAD_DRIVER (not loaded); KIV_SUCCESS when no load was tried.
KivStatus GetDriverError();

// Builds (or takes the prebuilt module), loads and opens the driver and
// checks its version: KIV_SUCCESS, KIV_ERR_MAKE_DRIVER or KIV_ERR_LOAD_DRIVER
// (also when the driver does not answer the version request). A module
// already loaded and a node of it already made are used as they are; a
// failed load takes out only the module and node it put in.
KivStatus LoadDriver();
// Closes the driver and takes out the module this run loaded and the node it
// made, never another's; -1 when it was not open, else the node removal's
// result (0 when the run made no node).
int UnloadDriver();
// Builds the module ("make", generate 0: it becomes the prebuilt module
// "varazidu_mod.o" of the current directory, replacing one that is there)
// or the kit ("make gendrv", generate 1: copied to the directory a
// PATH_SHIPPED=<directory> word names, else to the current directory; it
// overwrites no file there). The other words after the option (from the
// third on) go to make when each is a NAME=value word; any other word,
// a second driver option too, fails the build. KIV_SUCCESS or
// KIV_ERR_MAKE_DRIVER.
KivStatus MakeDriver(ArgList* args, u8 generate);
// The major number "varazidu" has in /proc/devices; 0 when not listed.
int FindDriverMajor();

// The built-in copy of the driver's source archive, used when the program
// carries no "@QDV" item.
extern const u8 kBuiltinDriverArchive[];
extern const u32 kBuiltinDriverArchiveSize;

// Back to a new process's state (the handle is forgotten, not closed):
// tests only.
void ResetDriverManagerState();
