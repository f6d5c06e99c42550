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
// Why the driver could not be had: 15 (not built) or 16 (not loaded); 0
// when no load was tried.
int GetDriverError();
