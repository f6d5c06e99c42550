// OEM command item: the command sent after flashing.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kCmdAFItem = {
    .ModuleId = Id_cmd_afterflash,
    .Priority = 32771,
    .Class = 0x19,
};
constinit QueueItem mCmdAFItem = {};

}  // namespace

int RegistercmdAFQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mCmdAFItem, kCmdAFItem);
}
