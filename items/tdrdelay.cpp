// TDR delay item: the delay value from the firmware's keyed option word.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kTdrdelayItem = {
    .ModuleId = Id_tdrdelay,
    .Priority = 16910,
    .Class = 0x39,
};
constinit QueueItem mTdrdelayItem = {};

}  // namespace

int RegistertdrdelayQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mTdrdelayItem, kTdrdelayItem);
}
