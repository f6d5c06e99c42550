// Quiet item ("/Q"): silent execution.
#include "RegisterFunctions.h"

namespace {

// Shares Priority 20020 with the defans item, and Class 0x04 with the ATC item.
constexpr QueueItem kQuietItem = {
    .ModuleId = Id_quiet,
    .Priority = 20020,
    .Class = 0x04,
};
constinit QueueItem mQuietItem = {};

}  // namespace

int RegisterquietQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mQuietItem, kQuietItem);
}
