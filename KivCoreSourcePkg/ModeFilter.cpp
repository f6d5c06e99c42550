#include "ModeFilter.h"

// The execution-mode item installs the platform's filter; until it does,
// every callback acts.
constinit ModeFilterFunction ModeFilter = nullptr;

bool ModeFilterRefuses(u8 classByte) { return ModeFilter != nullptr && ModeFilter(classByte) == 0; }
