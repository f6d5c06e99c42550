// NVRAM open item ("/N").
#include "RegisterFunctions.h"

namespace {

// Marked as a flash item, and no option keyword is registered for it here, unlike the non-critical
// block open items.
constexpr QueueItem kNvRamOpenItem = {
    .ModuleId = Id_NVRAM_Open,
    .Priority = 22768,
    .Class = 0x39,
    .FlashItem = 1,
};
constinit QueueItem mNvRamOpenItem = {};

}  // namespace

int RegisterNvRamOpenQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mNvRamOpenItem, kNvRamOpenItem);
}
