#include "DriverManager.h"

// The driver is not built, loaded or used yet: the programs reach the
// firmware without it until the driver joins them.

void ScanDriverOptions(ArgList*, u8*) {}

void CheckSecureBootDriver(ArgList*, u8*) {}

bool LoadDriverHook(ArgList*, u32) { return false; }

bool MakeDriverHook(ArgList*, u32) { return false; }

bool GenDriverHook(ArgList*, u32) { return false; }

void UnloadDriverHook(ArgList*) {}

bool WasDriverBuilt() { return false; }

int GetDriverHandle() { return -1; }

int GetDriverError() { return 0; }
