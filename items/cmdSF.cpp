// OEM command item: the command sent when flashing starts.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kCmdSFItem = {
    .ModuleId = Id_cmd_startflash,
    .Priority = 22766,
    .Class = 0x19,
};
constinit QueueItem mCmdSFItem = {};

}  // namespace

int RegistercmdSFQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mCmdSFItem, kCmdSFItem);
}
