// The queue items' one reset, over every item family's own state.
#include "ItemsState.h"

#include "EcItems.h"
#include "EngineeringItems.h"
#include "FlashLogItem.h"
#include "GlobalItems.h"
#include "KovuItems.h"
#include "MultiTank.h"
#include "OaKeyItems.h"
#include "OptionItems.h"
#include "QzItems.h"
#include "RegionItems.h"
#include "SecFlashItems.h"
#include "PlatformMode.h"
#include "TallowImage.h"
#include "TallowMode.h"
#include "TallowNvs.h"
#include "TallowOptions.h"

// Returns each item family to its start state by calling that family's own reset in turn; nothing
// is returned or checked, and state a family keeps outside these calls survives, so new family
// state needs its reset called here.
void ResetItemsState() {
  ResetKovuItemsState();
  ResetMultiTankState();
  // With the delay items' state.
  ResetOptionItemsState();
  ResetSecFlashItemsState();
  ResetRegionItemsState();
  ResetQzItemsState();
  ResetRomHoleItemsState();
  ResetEcRegionItemsState();
  ResetEcImageFileState();
  ResetFlashLogItemState();
  ResetExitActions();
  ResetEngineeringState();
  ResetOaKeyItemsState();
  ResetPlatformModeState();
  ResetTallowNvsInfo();
  // The Tallow image and option table go through free calls rather than resets.
  FreeTallowImageState();
  FreeTallowOptionTable();
  ResetTallowModeState();
}
