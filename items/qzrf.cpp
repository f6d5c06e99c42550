// QZ region item: the region table options.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kQzrfItem = {
    .ModuleId = Id_qzrf,
    .Priority = 0x8000,
    .Class = 0x11,
};
constinit QueueItem mQzrfItem = {};

}  // namespace

int RegisterqzrfQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mQzrfItem, kQzrfItem);
}
