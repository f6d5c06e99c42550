// Main-block open item ("/P").
#include "RegisterFunctions.h"

namespace {

// Template for the main-block open item: it sets FlashItem and has priority 22768, against the
// flash item's 32768.
constexpr QueueItem kMainBiosOpenItem = {
    .ModuleId = Id_MainBios_Open,
    .Priority = 22768,
    .Class = 0x39,
    .FlashItem = 1,
};
// Live record, all zero until registration passes it with the template.
constinit QueueItem mMainBiosOpenItem = {};

}  // namespace

int RegisterMainBiosOpenQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mMainBiosOpenItem, kMainBiosOpenItem);
}
