// Multi-tank item ("/ATR"): picks the image of a multi-image ROM file.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kATRItem = {
    .ModuleId = Id_ATR,
    .Priority = 16380,
    .Class = 0x11,
};
constinit QueueItem mATRItem = {};

}  // namespace

int Register_ATR_QueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mATRItem, kATRItem);
}
