// The JEPT capsule item: sends the run's JEPT command set to a firmware that
// publishes the set. Only a firmware that answered the start probe selects
// it, and nothing in this build sends that probe, so the item stays
// unselected and its execute step does nothing.
#include "ItemBehaviours.h"
#include "ModeFilter.h"
#include "OptionState.h"

namespace {

KivStatus JEPTParse(ArgList*, QueueItem* item) {
  if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  if (IsJeptSupported() != 0) {
    item->Selected = 1;
  }
  return KIV_SUCCESS;
}

// Inert: the firmware that would take the set was never asked whether it
// does.
KivStatus JEPTExecute(QueueItemList*, u32) { return KIV_SUCCESS; }

void JEPTUsage(int, u32) {}

}  // namespace

constinit const QueueItemBehaviour kJeptItem = {
    .Parse = JEPTParse,
    .Execute = JEPTExecute,
    .Usage = JEPTUsage,
};
