// Banners and usage screens.
#pragma once

#include "KivCore.h"

// Pre-parse hook of the usage head.
void UsageheadPreParseHook(ArgList* args, u8* continueFlag);
