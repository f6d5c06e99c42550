#include <stdio.h>

#include "KivCore.h"
#include "UefiPlatform.h"
#include "UpdateFlow.h"

namespace Uefi {

KivStatus CountUsagePage(u8 lines, const UsagePagerFlash* flash) {
  return CountUsageLines(lines) >= kUsagePageLines ? PauseUsagePage(flash) : KIV_SUCCESS;
}

// The keyboard interface is on only while the prompt waits, as around every
// other prompt of the run.
KivStatus PauseUsagePage(const UsagePagerFlash* flash) {
  (void)flash->DisableFlash();  // flash access is taken again below either way
  (void)KeyboardLock(1);
  gPrint("<Press any key to continue>\r");
  fflush(stdout);
  (void)GetKey();
  ResetUsageLineCount();
  (void)KeyboardLock(0);
  return flash->EnableFlash();
}

}  // namespace Uefi
