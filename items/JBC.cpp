// Option item "/jbc".
#include "RegisterFunctions.h"

namespace {

// Template for the /jbc item, passed with the zero-initialised live record below to
// RegisterQueueItem.
constexpr QueueItem kJBCItem = {
    .ModuleId = Id_JBC,
    .Priority = 23450,
    .Class = 0x1D,
};
constinit QueueItem mJBCItem = {};

}  // namespace

int Register_JBC_QueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mJBCItem, kJBCItem);
}
