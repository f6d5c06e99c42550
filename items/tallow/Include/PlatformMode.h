// Platform mode detection: Tallow mode, the 2+2 platform and the OVT modes,
// recorded in the option state.
#pragma once

// Decides the platform flags before the options are parsed.
void DetectTallowMode();
