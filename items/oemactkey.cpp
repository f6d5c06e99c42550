// OEM activation key item ("/A:"): inserts the key.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kOemactkeyItem = {
    .ModuleId = Id_oemactkey,
    .Priority = 32770,
    .Class = 0x3D,
};
constinit QueueItem mOemactkeyItem = {};

}  // namespace

int RegisteroemactkeyQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mOemactkeyItem, kOemactkeyItem);
}
