// Power-off item ("/SHUTDOWN").
#include "RegisterFunctions.h"

namespace {

// Registers the Id_SHUTDOWN queue item by handing RegisterQueueItem both this constant template
// and the zero-initialized item below.
constexpr QueueItem kSHUTDOWNItem = {
    .ModuleId = Id_SHUTDOWN,
    .Priority = 32800,
    .Class = 0x11,
};
constinit QueueItem mSHUTDOWNItem = {};

}  // namespace

int RegisterSHUTDOWNQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mSHUTDOWNItem, kSHUTDOWNItem);
}
