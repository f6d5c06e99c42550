// Engineering sub-item R2x2.
#include "RegisterFunctions.h"

namespace {

// Priority 32800 matches ERASE, JVC, NPSLP and S24; no Class or flag field is set.
constexpr QueueItem kEGM_R2x2Item = {
    .ModuleId = Id_EGM_R2x2,
    .Priority = 32800,
};
constinit QueueItem mEGM_R2x2Item = {};

}  // namespace

int RegisterEGM_R2x2_QueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mEGM_R2x2Item, kEGM_R2x2Item);
}
