// Execution-mode item: selects the mode filter every item asks first.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kSMItem = {
    .ModuleId = Id_SM,
    .Priority = 16700,
    .Class = 0x04,
};
constinit QueueItem mSMItem = {};

}  // namespace

int RegisterSMQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mSMItem, kSMItem);
}
