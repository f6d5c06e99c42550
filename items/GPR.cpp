// GPR item: the ROM identity marker of the ROM file.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kGPRItem = {
    .ModuleId = Id_GPR,
    .Selected = 1,
    .Priority = 18600,
    .Class = 0x11,
};
constinit QueueItem mGPRItem = {};

}  // namespace

int RegisterGPRQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mGPRItem, kGPRItem);
}
