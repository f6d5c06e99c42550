// The loaded-file hub: every file the run loads is kept here once, by path,
// until exit.
#pragma once

// Empties the hub at the start of a run.
void InitFileHub();
