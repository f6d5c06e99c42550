// The queue items' run-wide state, as one reset.
#pragma once

// Returns every family of items to what a new process has (the build's
// reset list, ResetCoreState).
void ResetItemsState();
