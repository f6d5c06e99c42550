// KOVU check item: finds out whether the firmware offers the KOVU channel.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kCHECK_KOVUItem = {
    .ModuleId = Id_CHECK_KOVU,
    .Priority = 20000,
    .Class = 0x04,
};
constinit QueueItem mCHECK_KOVUItem = {};

}  // namespace

int Register_CHECK_KOVU_QueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mCHECK_KOVUItem, kCHECK_KOVUItem);
}
