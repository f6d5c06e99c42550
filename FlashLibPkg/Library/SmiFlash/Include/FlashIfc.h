// The SMI flash interface: enable and disable firmware flash access.
#pragma once

// Asks the firmware for flash access. Returns 0 or a status.
[[nodiscard]] int EnableFlash();
// Hands flash access back; does nothing unless it is held.
void DisableFlash();
// True while flash access is held.
bool IsFlashEnabled();
