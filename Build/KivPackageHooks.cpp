// How the packages of both builds reach each other through the core: the
// reset list, the flash bracket around a wait for a key, the platform-mode
// detection, the secure-flash policy query, the hooks around every
// flash-interface SMI and the retry settings the QZ loops follow.
#include "FlashEngine.h"
#include "FlashIfc.h"
#include "FlashLibState.h"
#include "GlobalItems.h"
#include "HxprLibState.h"
#include "InitBiosInfo.h"
#include "ItemsState.h"
#include "KivCore.h"
#include "OptionItems.h"
#include "PlatformMode.h"
#include "QzRegion.h"
#include "RomState.h"
#include "SecureFlashLib.h"
#include "SmiBuffer.h"

namespace {

// Each package's run state, one reset per package, from the bottom up. The
// platform layer's comes through its service table (ResetPlatformState),
// last.
constexpr ResetHook kResetHooks[] = {
    ResetCorePackageState, ResetFlashLibState, ResetHxprLibState, ResetRomState, ResetItemsState,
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
    .ListActionsNotTaken = ListActionsNotTaken,
};
