// The pause between the usage screen's pages in the UEFI shell.
#include <stdio.h>

#include "KivCore.h"
#include "UefiPlatform.h"
#include "UpdateFlow.h"

namespace Uefi {

// The keyboard interface is on only while the prompt waits, as around every
// other prompt of the run. A usage screen shown before anything took flash
// access is not given access it did not have.
KivStatus PauseUsagePage() {
  const bool flashHeld = ReleaseFlashForWait();
  (void)KeyboardLock(1);
  gPrint("<Press any key to continue>\r");
  fflush(stdout);
  (void)GetKey();
  ResetUsageLineCount();
  (void)KeyboardLock(0);
  return ReacquireFlashAfterWait(flashHeld);
}

}  // namespace Uefi
