// The execution-mode filter: whether an item's callbacks act in the current
// mode, by the item's class byte.
#include "ModeFilter.h"

#include "KivCore.h"

// The execution-mode item installs the platform's filter; until it does,
// every callback acts.
constinit ModeFilterFunction ModeFilter = nullptr;

namespace {

constexpr u8 Passes(u8 classByte, u8 modeBit) { return (classByte & (modeBit | ITEM_CLASS_ALL_MODES)) != 0 ? 1 : 0; }

}  // namespace

bool ModeFilterRefuses(u8 classByte) { return classByte != 0 && ModeFilter != nullptr && ModeFilter(classByte) == 0; }

u8 PassDefaultMode(u8 classByte) { return Passes(classByte, ITEM_CLASS_NORMAL); }
u8 PassNormalMode(u8 classByte) { return Passes(classByte, ITEM_CLASS_NORMAL); }

u8 PassTallowMode(u8 classByte) {
  gUsageOverride = ReportUnknownOptionShort;
  return Passes(classByte, ITEM_CLASS_TALLOW);
}

u8 PassTwoPlusTwoMode(u8 classByte) { return Passes(classByte, ITEM_CLASS_TWO_PLUS_TWO); }
u8 PassOvtMode(u8 classByte) { return Passes(classByte, ITEM_CLASS_OVT); }
u8 PassOvtEmmcMode(u8 classByte) { return Passes(classByte, ITEM_CLASS_OVT_EMMC); }
