// The region descriptors: what each selected region item will flash and the
// checks it needs before flashing.
#include "RegionDescriptors.h"

// Holds one descriptor per region slot, and a descriptor takes part only while its Selected
// pointer is set and points at 1. The collectors OR the need flags of the selected descriptors
// together, and the runners call each selected descriptor's callback in table order.
constinit FlashRegionDescriptor RegionDescriptorTable[REGION_DESCRIPTOR_SLOTS] = {};

namespace {

// A null pointer counts as not selected, and so does any value other than 1, such as 2.
bool IsSelected(const FlashRegionDescriptor& descriptor) {
  return descriptor.Selected != nullptr && *descriptor.Selected == 1;
}

}  // namespace

// Only ORs flags in and never clears them, so callers start from zeroed needs, as the two Any
// helpers do.
void CollectRegionNeeds(RegionNeeds* needs) {
  for (const FlashRegionDescriptor& descriptor : RegionDescriptorTable) {
    if (!IsSelected(descriptor)) {
      continue;
    }
    needs->NeedSystemRom |= descriptor.NeedSystemRom;
    needs->NeedRomFile |= descriptor.NeedRomFile;
    needs->NeedImageCheck |= descriptor.NeedImageCheck;
    needs->NeedQzSplit |= descriptor.NeedQzSplit;
    needs->NeedFfsCheck |= descriptor.NeedFfsCheck;
    needs->NeedRomIdCheck |= descriptor.NeedRomIdCheck;
    needs->NeedPassword |= descriptor.NeedPassword;
  }
}

// Stops at the first failing callback and returns its status, so later descriptors are not called;
// with nothing selected the result is KIV_SUCCESS.
KivStatus RunRegionRomIdCallbacks(i16 sizeComparison) {
  for (const FlashRegionDescriptor& descriptor : RegionDescriptorTable) {
    if (IsSelected(descriptor) && descriptor.RomIdCheck != nullptr) {
      if (const KivStatus status = descriptor.RomIdCheck(sizeComparison); status != KIV_SUCCESS) {
        return status;
      }
    }
  }
  return KIV_SUCCESS;
}

KivStatus RunRegionPrepareCallbacks() {
  for (const FlashRegionDescriptor& descriptor : RegionDescriptorTable) {
    if (IsSelected(descriptor) && descriptor.Prepare != nullptr) {
      if (const KivStatus status = descriptor.Prepare(); status != KIV_SUCCESS) {
        return status;
      }
    }
  }
  return KIV_SUCCESS;
}

bool AnyRegionNeedsFfsCheck() {
  RegionNeeds needs = {};
  CollectRegionNeeds(&needs);
  return needs.NeedFfsCheck != 0;
}

bool AnyRegionNeedsRomIdCheck() {
  RegionNeeds needs = {};
  CollectRegionNeeds(&needs);
  return needs.NeedRomIdCheck != 0;
}

// Zeroing also clears Selected, so afterwards no descriptor counts as selected.
void ResetRegionDescriptors() {
  for (FlashRegionDescriptor& descriptor : RegionDescriptorTable) {
    descriptor = {};
  }
}
