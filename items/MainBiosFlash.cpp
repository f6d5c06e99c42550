// Main-block flash item.
#include "RegisterFunctions.h"

namespace {

// Template for the main-block flash item; unlike the open item's template it leaves FlashItem
// unset, at priority 32768.
constexpr QueueItem kMainBiosFlashItem = {
    .ModuleId = Id_MainBios_Flash,
    .Priority = 32768,
    .Class = 0x39,
};
constinit QueueItem mMainBiosFlashItem = {};

}  // namespace

// Returns RegisterQueueItem's result for the live record and this template.
int RegisterMainBiosFlashQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mMainBiosFlashItem, kMainBiosFlashItem);
}
