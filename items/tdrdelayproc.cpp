// TDR delay item: the delay step that runs before the region items.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kTdrdelayprocItem = {
    .ModuleId = Id_tdrdelayproc,
    .Priority = 15700,
    .Class = 0x39,
};
constinit QueueItem mTdrdelayprocItem = {};

}  // namespace

int RegistertdrdelayprocQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mTdrdelayprocItem, kTdrdelayprocItem);
}
