// The shared option state: the options and modes the run has switched on,
// through which the items learn of each other.
#include "OptionState.h"

#include "KivCore.h"

namespace {

// One slot per item that publishes its Selected byte. (clang-format lays
// this list out differently on every pass.)
// clang-format off
#define KIV_SELECTION_SLOTS(X)                                                                                  \
  X(MainBiosOpen) X(BootBlockOpen) X(NvRamOpen) X(NCBFullOpen) X(NCBKnOpen) X(SECFlash) X(SECUFlash)           \
  X(NsecxFlash) X(Qzrf) X(Qzwrmf) X(QzrxnrBin) X(DeleteOemActKey) X(Quiet) X(DefAns) X(SecFlashCapsule)        \
  X(DelKzp) X(DisplayRomId) X(RHFullFlash) X(RHLnFlash) X(RomHoleFlash) X(SecFlashRecovery)
// clang-format on

// Plain u8 values: setter, getter.
#define KIV_PLAIN_VALUES(X)                                \
  X(SetQzRegionTableLoaded, IsQzRegionTableLoaded)         \
  X(SetQzCapsuleRequested, IsQzCapsuleRequested)           \
  X(SetWrmRegionsPresent, HasWrmRegions)                   \
  X(SetRxnRegionsPresent, HasRxnRegions)                   \
  X(SetManufacturingMode, IsManufacturingMode)             \
  X(SetAllRomHolesReplaced, AreAllRomHolesReplaced)        \
  X(SetSkipSlpPreserve, IsSkipSlpPreserve)                 \
  X(SetSlpRomHoleFound, HasSlpRomHole)                     \
  X(SetRuntimeFlashUnavailable, IsRuntimeFlashUnavailable) \
  X(SetTwoPlusTwoPlatform, IsTwoPlusTwoPlatform)           \
  X(SetOvtFaultTolerantMode, IsOvtFaultTolerantMode)       \
  X(SetOvtNormalMode, IsOvtNormalMode)                     \
  X(SetEmmcPlatform, IsEmmcPlatform)                       \
  X(SetTallowMode, IsTallowMode)                           \
  X(SetTopSwapMode, IsTopSwapMode)                         \
  X(SetJbcSelected, IsJbcSelected)                         \
  X(SetModeOptionEnabled, IsModeOptionEnabled)             \
  X(SetJeptSupported, IsJeptSupported)

// One record holds every slot pointer and plain value, so ResetOptionState can clear them all with
// a single assignment.
struct OptionValues {
// Each slot stores a pointer to the item's own Selected byte rather than a copy, so a later change
// to that byte shows in every query.
#define KIV_SLOT_FIELD(Name) const u8* Name##Selected;
  KIV_SELECTION_SLOTS(KIV_SLOT_FIELD)
#undef KIV_SLOT_FIELD
#define KIV_VALUE_FIELD(Setter, Getter) u8 Getter;
  KIV_PLAIN_VALUES(KIV_VALUE_FIELD)
#undef KIV_VALUE_FIELD
  const char* TallowOptionValue;
};

// Starts zeroed: every slot unbound (null), every plain value 0, and the Tallow option value null.
constinit OptionValues mValues = {};

}  // namespace

// Is…Selected gives false while its slot is unbound or while the bound byte is 0, so an item that
// never binds reads as not selected.
#define KIV_SLOT_FUNCTIONS(Name)                                                       \
  void Bind##Name##Selected(const u8* selected) { mValues.Name##Selected = selected; } \
  bool Is##Name##Selected() { return mValues.Name##Selected != nullptr && *mValues.Name##Selected != 0; }
// Expands to a Bind/Is pair for each of the 21 slots, e.g. Quiet gives BindQuietSelected and
// IsQuietSelected.
KIV_SELECTION_SLOTS(KIV_SLOT_FUNCTIONS)
#undef KIV_SLOT_FUNCTIONS

#define KIV_VALUE_FUNCTIONS(Setter, Getter)         \
  void Setter(u8 value) { mValues.Getter = value; } \
  u8 Getter() { return mValues.Getter; }
KIV_PLAIN_VALUES(KIV_VALUE_FUNCTIONS)
#undef KIV_VALUE_FUNCTIONS

void SetTallowOptionValue(const char* value) { mValues.TallowOptionValue = value; }

// Returns the pointer as stored, not a copy; it is null until SetTallowOptionValue runs and after
// a reset.
const char* GetTallowOptionValue() { return mValues.TallowOptionValue; }

// 1 only when boot block, main BIOS and NVRAM are all selected; boot block and main BIOS alone
// give 0.
u8 AreBootMainNvramSelected() {
  return IsBootBlockOpenSelected() && IsMainBiosOpenSelected() && IsNvRamOpenSelected() ? 1 : 0;
}

// Asks the package hooks on every call; nothing is cached here.
u8 IsSecureFlashEnabled() { return kKivPackageHooks.IsFlashPolicyLoaded() ? 1 : 0; }

u8 IsSkipRomFileHeader() { return 0; }

u8 IsDefaultTallowFilter() { return 0; }

// Unbinds every slot as well, so items must bind again before their selections count.
void ResetOptionState() { mValues = {}; }
