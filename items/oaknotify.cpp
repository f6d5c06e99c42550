// Notifies the firmware that the OEM activation key was inserted.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kOaknotifyItem = {
    .ModuleId = Id_oaknotify,
    .Priority = 32799,
    .Class = 0x19,
};
constinit QueueItem mOaknotifyItem = {};

}  // namespace

int RegisteroaknotifyQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mOaknotifyItem, kOaknotifyItem);
}
