// QZ WRM region item.
#include "RegisterFunctions.h"

namespace {

// Same Priority and Class as the qzrf item; only ModuleId tells them apart.
constexpr QueueItem kQzwrmfItem = {
    .ModuleId = Id_qzwrmf,
    .Priority = 0x8000,
    .Class = 0x11,
};
constinit QueueItem mQzwrmfItem = {};

}  // namespace

int Register_qzwrmf_QueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mQzwrmfItem, kQzwrmfItem);
}
