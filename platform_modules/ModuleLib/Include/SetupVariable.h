// The platform's "Setup" variable as the modules of this package use it.
#pragma once

#include "KivBase.h"

inline constexpr char16_t kSetupVariableName[] = u"Setup";
inline constexpr u32 kSetupVariableSize = 4362;
// 1 arms the board watchdog.
inline constexpr u32 kSetupWatchdogEnable = 3538;
// 0 lets the CPU setup helper remove an ESRT entry.
inline constexpr u32 kSetupEsrtRemoval = 3664;
// Read by the CPU setup helper: 3 and 4 leave a "VarEq" entry alone.
inline constexpr u32 kSetupCpuOption = 3905;
