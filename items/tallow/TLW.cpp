// Tallow update item: the update mode of platforms with firmware protection on.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kTLWItem = {
    .ModuleId = Id_TLW,
    .Priority = 20019,
    .Class = 0x06,
};
constinit QueueItem mTLWItem = {};

}  // namespace

int RegisterTLWQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mTLWItem, kTLWItem);
}
