// Engineering sub-item QZINFO.
#include "RegisterFunctions.h"

namespace {

// Priority 20020 equals that of the EGM item itself and the INFO sub-item; Class is left zero.
constexpr QueueItem kEGM_QZINFOItem = {
    .ModuleId = Id_EGM_QZINFO,
    .Priority = 20020,
};
constinit QueueItem mEGM_QZINFOItem = {};

}  // namespace

int RegisterEGM_QZINFO_QueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mEGM_QZINFOItem, kEGM_QZINFOItem);
}
