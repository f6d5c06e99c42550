// Usage-foot item: the note at the end of the usage screen.
#include "KivHookTables.h"

namespace {

constexpr QueueItem kUsagefootItem = {
    .ModuleId = Id_usagefoot,
    .Priority = 16370,
    .Class = kKivUsageItemClass,
};
constinit QueueItem mUsagefootItem = {};

}  // namespace

int RegisterusagefootQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mUsagefootItem, kUsagefootItem);
}
