// Top-swap report item.
#include "RegisterFunctions.h"

namespace {

// Registers the Id_SMIINFO_CHK queue item; of all the templates shown, this is the only one that
// presets Selected to 1.
constexpr QueueItem kSMIINFO_CHKItem = {
    .ModuleId = Id_SMIINFO_CHK,
    .Selected = 1,
    .Priority = 20000,
    .Class = 0x04,
};
constinit QueueItem mSMIINFO_CHKItem = {};

}  // namespace

int Register_SMIINFO_CHK_QueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mSMIINFO_CHKItem, kSMIINFO_CHKItem);
}
