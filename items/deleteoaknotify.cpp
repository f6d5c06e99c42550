// Notifies the firmware that the OEM activation key was deleted.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kDeleteoaknotifyItem = {
    .ModuleId = Id_deleteoaknotify,
    .Priority = 32799,
    .Class = 0x19,
};
constinit QueueItem mDeleteoaknotifyItem = {};

}  // namespace

int RegisterdeleteoaknotifyQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mDeleteoaknotifyItem, kDeleteoaknotifyItem);
}
