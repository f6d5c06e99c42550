// The platform's "Setup" variable as the modules of this package use it.
#pragma once

#include <cstdint>

inline constexpr char16_t kSetupVariableName[] = u"Setup";
inline constexpr uint32_t kSetupVariableSize = 4362;
// 1 arms the board watchdog.
inline constexpr uint32_t kSetupWatchdogEnable = 3538;
