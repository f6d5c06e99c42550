// End item: the last step of every run.
#include "KivHookTables.h"

namespace {

constexpr QueueItem kQelGlobalEndItem = {
    .ModuleId = Id_QelGlobal_End,
    .Selected = 1,
    .Priority = 40000,
    .Class = 0x04,
};
constinit QueueItem mQelGlobalEndItem = {};

}  // namespace

int RegisterQelGlobalEndQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mQelGlobalEndItem, kQelGlobalEndItem);
}
