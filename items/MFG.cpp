// Manufacturing-mode item: the firmware's keyed option strings.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kMFGItem = {
    .ModuleId = Id_MFG,
    .Selected = 1,
    .Priority = 20000,
    .Class = 0x04,
};
constinit QueueItem mMFGItem = {};

}  // namespace

int RegisterMFGQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mMFGItem, kMFGItem);
}
