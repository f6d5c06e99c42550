// EC region item ("/E").
#include "RegisterFunctions.h"

namespace {

// Registers the Id_SECFlash queue item by giving RegisterQueueItem this constant template together
// with the zero-initialized mutable item below.
constexpr QueueItem kSECFlashItem = {
    .ModuleId = Id_SECFlash,
    .Priority = 16381,
    .Class = 0x11,
};
constinit QueueItem mSECFlashItem = {};

}  // namespace

int RegisterSECFlashQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mSECFlashItem, kSECFlashItem);
}
