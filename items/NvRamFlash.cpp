// NVRAM flash item.
#include "RegisterFunctions.h"

namespace {

// Shares class 0x39 with the NVRAM open item, and its priority is 10000 above that item's.
constexpr QueueItem kNvRamFlashItem = {
    .ModuleId = Id_NVRAM_Flash,
    .Priority = 32768,
    .Class = 0x39,
};
constinit QueueItem mNvRamFlashItem = {};

}  // namespace

int RegisterNvRamFlashQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mNvRamFlashItem, kNvRamFlashItem);
}
