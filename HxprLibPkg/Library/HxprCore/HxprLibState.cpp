// The HXPR library's one reset, over the request core, the KOVU channel and
// every record-type client.
#include "HxprLibState.h"

#include "HxprCore.h"
#include "HxprEc.h"
#include "HxprFlashLog.h"
#include "HxprOaKey.h"
#include "HxprOemCmd.h"
#include "HxprPassword.h"
#include "HxprRomIdPolicy.h"
#include "HxprRomIdentity.h"
#include "Jept.h"
#include "KovuChannel.h"
#include "OptionControl.h"
#include "QzImage.h"
#include "QzRegion.h"
#include "SecureFlashLib.h"

void ResetHxprLibState() {
  ResetKovuState();
  ResetHxprCoreState();
  ResetFlashLogState();
  ResetRomIdentityState();
  ResetOaKeyState();
  ResetOemCommandState();
  ResetPasswordState();
  ResetRomIdPolicyState();
  ResetOptionControlState();
  ClearJeptSet();
  ResetEcState();
  ResetQzState();
  // With the image's own state.
  ResetQzImageChecks();
  ResetSecureFlashState();
}
