// QZ data file item: updates the QZ boot region from a data file.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kQZBULItem = {
    .ModuleId = Id_QZBUL,
    .Priority = 0x8000,
    .Class = 0x05,
};
constinit QueueItem mQZBULItem = {};

}  // namespace

int RegisterQZBULQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mQZBULItem, kQZBULItem);
}
