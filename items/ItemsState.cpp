#include "ItemsState.h"

#include "KovuItems.h"
#include "MultiTank.h"
#include "OptionItems.h"
#include "QzItems.h"
#include "RegionItems.h"
#include "SecFlashItems.h"

void ResetItemsState() {
  ResetKovuItemsState();
  ResetMultiTankState();
  // With the delay items' state.
  ResetOptionItemsState();
  ResetSecFlashItemsState();
  ResetRegionItemsState();
  ResetQzItemsState();
}
