#include "RegionDescriptors.h"

constinit FlashRegionDescriptor RegionDescriptorTable[REGION_DESCRIPTOR_SLOTS] = {};

namespace {

bool IsSelected(const FlashRegionDescriptor& descriptor) {
  return descriptor.Selected != nullptr && *descriptor.Selected == 1;
}

}  // namespace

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

int RunRegionRomIdCallbacks(i16 sizeComparison) {
  for (const FlashRegionDescriptor& descriptor : RegionDescriptorTable) {
    if (IsSelected(descriptor) && descriptor.RomIdCheck != nullptr) {
      if (const int status = descriptor.RomIdCheck(sizeComparison); status != 0) {
        return status;
      }
    }
  }
  return 0;
}

int RunRegionPrepareCallbacks() {
  for (const FlashRegionDescriptor& descriptor : RegionDescriptorTable) {
    if (IsSelected(descriptor) && descriptor.Prepare != nullptr) {
      if (const int status = descriptor.Prepare(); status != 0) {
        return status;
      }
    }
  }
  return 0;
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

void ResetRegionDescriptors() {
  for (FlashRegionDescriptor& descriptor : RegionDescriptorTable) {
    descriptor = {};
  }
}
