// Engineering sub-item S24: restarts the machine.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kEGM_S24Item = {
    .ModuleId = Id_EGM_S24,
    .Priority = 32800,
};
constinit QueueItem mEGM_S24Item = {};

}  // namespace

int RegisterEGM_S24_QueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mEGM_S24Item, kEGM_S24Item);
}
