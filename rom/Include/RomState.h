// The ROM package's run-wide state, as one reset.
#pragma once

// Returns the flash engine (with its progress output), the machine's ROM
// layout and the ROM file to what a new process has (the build's reset
// list, ResetCoreState).
void ResetRomState();
