#include "FlashIfc.h"

#include "KivStatus.h"

namespace {

constinit bool mFlashEnabled = false;

}  // namespace

// Until the SMI flash requests are in place there is no firmware to ask:
// flash access is never held, so there is nothing to enable or give back.
int EnableFlash() { return KIV_SUCCESS; }

void DisableFlash() { mFlashEnabled = false; }

bool IsFlashEnabled() { return mFlashEnabled; }
