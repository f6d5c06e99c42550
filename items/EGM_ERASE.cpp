// Engineering sub-item ERASE.
#include "RegisterFunctions.h"

namespace {

// Class stays zero; priority 32800 is shared with the JVC, NPSLP, R2x2 and S24 sub-items.
constexpr QueueItem kEGM_ERASEItem = {
    .ModuleId = Id_EGM_ERASE,
    .Priority = 32800,
};
constinit QueueItem mEGM_ERASEItem = {};

}  // namespace

int RegisterEGM_ERASE_QueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mEGM_ERASEItem, kEGM_ERASEItem);
}
