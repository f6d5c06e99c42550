// Platform mode detection item.
#include "RegisterFunctions.h"

namespace {

// Class 0x04, as for the quiet item; fields not named here are zero.
constexpr QueueItem kATCItem = {
    .ModuleId = Id_ATC,
    .Priority = 23450,
    .Class = 0x04,
};
constinit QueueItem mATCItem = {};

}  // namespace

int Register_ATC_QueueItem(QueueItemList* queue) {
  // Returns RegisterQueueItem's status unchanged.
  return RegisterQueueItem(queue, &mATCItem, kATCItem);
}
