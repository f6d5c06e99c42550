// TDR delay item ("/tdrdelay:" and a number).
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kTdrdelaynItem = {
    .ModuleId = Id_tdrdelayn,
    .Priority = 16911,
    .Class = 0x39,
};
constinit QueueItem mTdrdelaynItem = {};

}  // namespace

int RegistertdrdelaynQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mTdrdelaynItem, kTdrdelaynItem);
}
