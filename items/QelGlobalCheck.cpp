// Pre-flash check item: compares the ROM file with the system ROM.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kQelGlobalCheckItem = {
    .ModuleId = Id_QelGlobalCheck,
    .Priority = 20021,
    .Class = 0x39,
};
constinit QueueItem mQelGlobalCheckItem = {};

}  // namespace

int RegisterQelGlobalCheckQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mQelGlobalCheckItem, kQelGlobalCheckItem);
}
