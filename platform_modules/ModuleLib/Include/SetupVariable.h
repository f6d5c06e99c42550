// The platform's "Setup" variable as the modules of this package use it.
#pragma once

#include <cstdint>

inline constexpr char16_t kSetupVariableName[] = u"Setup";
inline constexpr uint32_t kSetupVariableSize = 4362;
// 1 arms the board watchdog.
inline constexpr uint32_t kSetupWatchdogEnable = 3538;
// 0 lets the CPU setup helper remove an ESRT entry.
inline constexpr uint32_t kSetupEsrtRemoval = 3664;
// Read by the CPU setup helper: 3 and 4 leave a "VarEq" entry alone.
inline constexpr uint32_t kSetupCpuOption = 3905;
