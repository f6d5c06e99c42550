// Engineering sub-item INFO: prints debug information.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kEGM_INFOItem = {
    .ModuleId = Id_EGM_INFO,
    .Priority = 20020,
};
constinit QueueItem mEGM_INFOItem = {};

}  // namespace

int RegisterEGM_INFO_QueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mEGM_INFOItem, kEGM_INFOItem);
}
