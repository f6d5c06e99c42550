// Option-control item: the options the firmware enables or disables.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kCFGItem = {
    .ModuleId = Id_CFG,
    .Selected = 1,
    .Priority = 20000,
    .Class = 0x15,
};
constinit QueueItem mCFGItem = {};

}  // namespace

int RegisterCFGQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mCFGItem, kCFGItem);
}
