// Boot-block flash item.
#include "RegisterFunctions.h"

namespace {

// Fields not named here, FlashItem among them, are zero; the open item shares Class 0x0D but sets
// FlashItem.
constexpr QueueItem kBootBlockFlashItem = {
    .ModuleId = Id_BootBlock_Flash,
    .Priority = 32768,
    .Class = 0x0D,
};
constinit QueueItem mBootBlockFlashItem = {};

}  // namespace

int RegisterBootBlockFlashQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mBootBlockFlashItem, kBootBlockFlashItem);
}
