// EC image file item ("/ECX:").
#include "RegisterFunctions.h"

namespace {

// Priority 0x8000 (32768), the same as the secure-flash and QZ region items, with Class 0x39.
constexpr QueueItem kNsecxflashItem = {
    .ModuleId = Id_nsecxflash,
    .Priority = 0x8000,
    .Class = 0x39,
};
constinit QueueItem mNsecxflashItem = {};

}  // namespace

int RegisternsecxflashQueueItem(QueueItemList* queue) {
  // Returns RegisterQueueItem's status as is.
  return RegisterQueueItem(queue, &mNsecxflashItem, kNsecxflashItem);
}
