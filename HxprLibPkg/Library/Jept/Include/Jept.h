// The JEPT command set sent with the JEPT request.
#pragma once

#include "KivCore.h"

// Pre-parse hook: clears the JEPT command bits for a new run.
void ResetJeptState(ArgList* args, u8* continueFlag);
