// OEM command item: the command sent before the run ends.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kCmdBEItem = {
    .ModuleId = Id_cmd_beginend,
    .Priority = 32798,
    .Class = 0x19,
};
constinit QueueItem mCmdBEItem = {};

}  // namespace

int RegistercmdBEQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mCmdBEItem, kCmdBEItem);
}
