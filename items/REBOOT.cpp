// Restart item ("/REBOOT").
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kREBOOTItem = {
    .ModuleId = Id_REBOOT,
    .Priority = 32800,
    .Class = 0x11,
};
// Starts all-zero and is handed to RegisterQueueItem with kREBOOTItem as its template.
constinit QueueItem mREBOOTItem = {};

}  // namespace

// Returns whatever RegisterQueueItem returns for this item.
int RegisterREBOOTQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mREBOOTItem, kREBOOTItem);
}
