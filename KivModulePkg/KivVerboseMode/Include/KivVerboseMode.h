// The verbose-log module: its options are read by a pre-parse hook, so that
// even the registration pass can be traced.
#pragma once

#include "KivCore.h"

// Pre-parse hook that reads the log options.
void VerboseModeHook(ArgList* args, u8* continueFlag);
