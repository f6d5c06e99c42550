// Global item: resets the run's shared update state and takes the ROM file.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kQelGlobalItem = {
    .ModuleId = Id_QelGlobal,
    .Selected = 1,
    .Priority = 20000,
    .Class = 0x04,
};
constinit QueueItem mQelGlobalItem = {};

}  // namespace

int RegisterQelGlobalQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mQelGlobalItem, kQelGlobalItem);
}
