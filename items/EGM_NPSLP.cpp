// Engineering sub-item NPSLP.
#include "RegisterFunctions.h"

namespace {

// Same fields as the ERASE, JVC and R2x2 templates; only the module id tells them apart.
constexpr QueueItem kEGM_NPSLPItem = {
    .ModuleId = Id_EGM_NPSLP,
    .Priority = 32800,
};
constinit QueueItem mEGM_NPSLPItem = {};

}  // namespace

int RegisterEGM_NPSLP_QueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mEGM_NPSLPItem, kEGM_NPSLPItem);
}
