// The execution-mode filter: decides for the current mode whether an item's
// callbacks act. Every item callback asks it first with the item's class byte.
#pragma once

#include "KivBase.h"

// Class byte in; 1 passes, 0 refuses.
using ModeFilterFunction = u8 (*)(u8 classByte);

// Null: every callback acts.
extern ModeFilterFunction ModeFilter;

// True when a filter is installed and refuses the class: the callback then
// does nothing and returns 0.
bool ModeFilterRefuses(u8 classByte);
