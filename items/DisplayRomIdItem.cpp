// The ROM-id display item ("/U"): its record, keyword, region slot and parse
// step. Only the UEFI builds queue it, and there it is exclusive: once it
// takes "/U" the parse pass ends before the items of the remaining words,
// so no run ever reaches an execute step of its own.
#include "ArgList.h"
#include "ItemBehaviours.h"
#include "KivString.h"
#include "ModeFilter.h"
#include "OptionState.h"
#include "RegionDescriptors.h"

namespace {

constinit QueueItem mDisplayRomIdItem = {};

KivStatus DisplayRomIdParse(ArgList* args, QueueItem* item) {
  item->Selected = 0;
  if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  for (u32 i = 1; i < ListCount(args); i++) {
    ArgRecord* record = *ListGetAt(args, i);
    if (OptionEquals(record->Argv, "/U", true)) {
      item->Selected = 1;
      record->Consumed = 1;
      if (ArgRecord** first = ListGetAt(args, 1); first != nullptr) {
        (*first)->Consumed = 1;
      }
    }
  }
  BindDisplayRomIdSelected(&item->Selected);
  return KIV_SUCCESS;
}

// The slot counts only while the item is selected, which it never is when
// the pre-flash checks walk the slots.
KivStatus DisplayRomIdAfterRegister(QueueItemList*, KivStatus registered) {
  RegionDescriptorTable[REGION_DISPLAY_ROM_ID] = {
      .Selected = &mDisplayRomIdItem.Selected,
      .NeedRomFile = 1,
      .NeedRomIdCheck = 1,
  };
  return registered;
}

}  // namespace

constinit const QueueItemBehaviour kDisplayRomIdItem = {
    .Parse = DisplayRomIdParse,
    .AfterRegister = DisplayRomIdAfterRegister,
    .Record = &mDisplayRomIdItem,
};
