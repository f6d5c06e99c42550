// The flash library's run-wide state, as one reset.
#pragma once

// Returns the firmware information, the flash interface and the SMI buffer
// to what a new process has (the build's reset list, ResetCoreState).
void ResetFlashLibState();
