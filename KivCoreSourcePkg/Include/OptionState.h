// Shared option state: which options and modes the run has switched on.
#pragma once

#include "KivBase.h"

// Points the quiet selection at the quiet item's Selected byte; null reads 0.
void BindQuietSelection(const u8* selected);
bool IsQuietSelected();

// Back to a new process's state: tests only.
void ResetOptionState();
