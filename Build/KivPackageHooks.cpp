// How the packages of both builds reach each other through the core: the
// reset list, the flash bracket around a wait for a key, the platform-mode
// detection, the secure-flash policy query, the hooks around every
// flash-interface SMI and the retry settings the QZ loops follow.
#include "EcItems.h"
#include "FlashEngine.h"
#include "EngineeringItems.h"
#include "FlashIfc.h"
#include "FlashLogItem.h"
#include "HxprCore.h"
#include "HxprEc.h"
#include "HxprFlashLog.h"
#include "HxprOaKey.h"
#include "HxprOemCmd.h"
#include "HxprPassword.h"
#include "HxprRomIdPolicy.h"
#include "HxprRomIdentity.h"
#include "InitBiosInfo.h"
#include "Jept.h"
#include "KivCore.h"
#include "KovuChannel.h"
#include "KovuItems.h"
#include "MultiTank.h"
#include "OptionControl.h"
#include "OptionItems.h"
#include "PlatformMode.h"
#include "QzImage.h"
#include "QzRegion.h"
#include "RomFile.h"
#include "RomLayout.h"
#include "SecureFlashLib.h"
#include "SmiBuffer.h"

namespace {

// Each package's run state.
constexpr ResetHook kResetHooks[] = {
    ResetBiosInfoState,
    ResetFlashInterfaceState,
    ResetFlashEngineState,
    ResetSmiBufferState,
    ResetKovuState,
    ResetHxprCoreState,
    ResetFlashLogState,
    ResetRomIdentityState,
    ResetOaKeyState,
    ResetOemCommandState,
    ResetPasswordState,
    ResetRomIdPolicyState,
    ResetOptionControlState,
    ClearJeptSet,
    ResetEcState,
    ResetQzState,
    ResetQzImageChecks,
    ResetSecureFlashState,
    ResetSystemRomLayout,
    ResetRomFileState,
    ResetKovuItemsState,
    ResetMultiTankState,
    ResetOptionItemsState,
    ResetEngineeringState,
    ResetEcRegionItemsState,
    ResetEcImageFileState,
    ResetFlashLogItemState,
};

// Before the request: the flash engine's SMI delay. After it: the top-swap
// detection.
constexpr SmiHook kPreSmiHooks[2] = {SmiDelayHook, EmptySmiHook};
constexpr SmiHook kPostSmiHooks[2] = {DetectTopSwap, EmptySmiHook};

}  // namespace

// The QZ chunk and commit loops retry as the flash engine does.
constinit const QzRetryHooks kQzRetryHooks = {
    .GetRetryCount = GetRetryCount,
    .SetRetryDelay = SetRetryDelay,
    .GetRetryDelay = GetRetryDelay,
};

constinit const KivPackageHooks kKivPackageHooks = {
    .Reset = kResetHooks,
    .ReleaseFlash = DisableFlash,
    .ReacquireFlash = EnableFlash,
    .IsFlashHeld = IsFlashEnabled,
    .DetectPlatformMode = DetectTallowMode,
    .IsFlashPolicyLoaded = IsFlashPolicyLoaded,
    .PreSmi = kPreSmiHooks,
    .PostSmi = kPostSmiHooks,
};
