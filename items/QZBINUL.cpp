// QZ data file item: updates the QZ region from a data file.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kQZBINULItem = {
    .ModuleId = Id_QZBINUL,
    .Priority = 0x8000,
    .Class = 0x01,
};
constinit QueueItem mQZBINULItem = {};

}  // namespace

int RegisterQZBINULQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mQZBINULItem, kQZBINULItem);
}
