// OEM activation key item ("/OAD"): deletes the key.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kDeleteoemactkeyItem = {
    .ModuleId = Id_deleteoemactkey,
    .Priority = 32770,
    .Class = 0x39,
};
constinit QueueItem mDeleteoemactkeyItem = {};

}  // namespace

int RegisterdeleteoemactkeyQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mDeleteoemactkeyItem, kDeleteoemactkeyItem);
}
