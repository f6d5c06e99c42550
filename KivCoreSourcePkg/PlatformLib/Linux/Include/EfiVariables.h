// UEFI variables on Linux.
#pragma once

#include "KivCore.h"

// Pre-parse hook: notes whether Secure Boot is on.
void ProbeSecureBoot(ArgList* args, u8* continueFlag);
