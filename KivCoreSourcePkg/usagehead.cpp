// Usage-head item: the banner and the head lines of the usage screen.
#include "KivHookTables.h"
#include "UsageScreens.h"

namespace {

constexpr QueueItem kUsageheadItem = {
    .ModuleId = Id_usagehead,
    .Priority = 17600,
    .Class = kKivUsageItemClass,
};
constinit QueueItem mUsageheadItem = {};

}  // namespace

int RegisterusageheadQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mUsageheadItem, kUsageheadItem);
}

// The banner choice joins with the banners; until then there is nothing to
// prepare before the parse pass.
void UsageheadPreParseHook(ArgList*, u8*) {}
