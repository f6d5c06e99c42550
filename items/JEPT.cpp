// JEPT capsule item: the firmware's JEPT command set.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kJEPTItem = {
    .ModuleId = Id_jept,
    .Priority = 20020,
    .Class = 0x04,
};
constinit QueueItem mJEPTItem = {};

}  // namespace

int Register_JEPT_QueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mJEPTItem, kJEPTItem);
}
