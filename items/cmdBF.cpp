// OEM command item: the command sent before flashing.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kCmdBFItem = {
    .ModuleId = Id_cmd_beginflash,
    .Priority = 20022,
    .Class = 0x1D,
};
constinit QueueItem mCmdBFItem = {};

}  // namespace

int RegistercmdBFQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mCmdBFItem, kCmdBFItem);
}
