// TDR delay item: ends the delay at the end of the run.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kTdrdelayprocendItem = {
    .ModuleId = Id_tdrdelayprocend,
    .Priority = 39999,
    .Class = 0x39,
};
constinit QueueItem mTdrdelayprocendItem = {};

}  // namespace

int RegistertdrdelayprocendQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mTdrdelayprocendItem, kTdrdelayprocendItem);
}
