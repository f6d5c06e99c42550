// Boot-block open item ("/B").
#include "RegisterFunctions.h"

namespace {

// Priority 22768 is exactly 10000 below the boot-block flash item's 32768, and only this one of
// the two sets FlashItem.
constexpr QueueItem kBootBlockOpenItem = {
    .ModuleId = Id_BootBlock_Open,
    .Priority = 22768,
    .Class = 0x0D,
    .FlashItem = 1,
};
constinit QueueItem mBootBlockOpenItem = {};

}  // namespace

int RegisterBootBlockOpenQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mBootBlockOpenItem, kBootBlockOpenItem);
}
