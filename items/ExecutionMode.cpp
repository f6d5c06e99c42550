// Execution-mode item ("/SM:"): installs the mode filter that fits the
// platform, and lets the user force another mode. Items that parse before it
// are judged by the default filter its registration installs.
#include <limits>

#include "ItemBehaviours.h"
#include "KivString.h"
#include "ModeFilter.h"
#include "OptionItems.h"
#include "OptionState.h"

namespace {

constexpr char kModePrefix[] = "/SM:";
constexpr u32 kModePrefixLength = sizeof kModePrefix - 1;

// The filters "/SM:<n>" forces, by n; null: n leaves the filter as it is.
constexpr ModeFilterFunction kForcedFilters[] = {
    PassNormalMode, PassTallowMode, nullptr, PassTwoPlusTwoMode, PassOvtMode, PassOvtEmmcMode,
};
constexpr i32 kHighestMode = static_cast<i32>(sizeof kForcedFilters / sizeof kForcedFilters[0]) - 1;

ModeFilterFunction PlatformFilter() {
  ModeFilterFunction filter = PassNormalMode;
  if (IsTallowMode() != 0) {
    filter = PassTallowMode;
  }
  if (IsTwoPlusTwoPlatform() != 0) {
    filter = PassTwoPlusTwoMode;
  }
  if (IsOvtFaultTolerantMode() != 0 || IsOvtNormalMode() != 0) {
    filter = IsRuntimeFlashUnavailable() != 0 ? PassOvtEmmcMode : PassOvtMode;
  }
  return filter;
}

// The item decides the filter, so it does not ask it.
KivStatus SelectExecutionMode(ArgList* args, QueueItem* item) {
  ModeFilter = PlatformFilter();
  if (IsModeOptionEnabled() == 0) {
    return KIV_SUCCESS;
  }
  u32 at = 1;
  while (ArgRecord* arg = NextOptionWord(args, &at, kModePrefix, WordMatch::Prefix)) {
    item->Selected = 1;
    arg->Consumed = 1;
    // A number that is not one, or does not fit, names no mode either.
    i32 mode = 0;
    if (!ReadWordNumber(arg->Argv, kModePrefixLength, std::numeric_limits<i32>::min(), kHighestMode, &mode)) {
      gPrint("Error - Not this mode in Qel.\n");
    } else if (mode >= 0 && kForcedFilters[mode] != nullptr) {
      ModeFilter = kForcedFilters[mode];
    }
  }
  return KIV_SUCCESS;
}

KivStatus InstallDefaultFilter(QueueItemList*, KivStatus registered) {
  ModeFilter = PassDefaultMode;
  return registered;
}

}  // namespace

constinit const QueueItemBehaviour kExecutionModeItem = {
    .Parse = SelectExecutionMode,
    .AfterRegister = InstallDefaultFilter,
};
