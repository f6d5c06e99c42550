// EC update item ("/ECUF").
#include "RegisterFunctions.h"

namespace {

// Registers the Id_SECUFlash queue item by pairing its constant priority-and-class template with a
// zero-initialized mutable item.
constexpr QueueItem kSECUFlashItem = {
    .ModuleId = Id_SECUFlash,
    .Priority = 16381,
    .Class = 0x01,
};
constinit QueueItem mSECUFlashItem = {};

}  // namespace

int RegisterSECUFlashQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mSECUFlashItem, kSECUFlashItem);
}
