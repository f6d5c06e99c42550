// KOVU send-string item: the string sent before the run ends.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kSSBCmd_BEItem = {
    .ModuleId = Id_SSB_BE,
    .Priority = 32798,
    .Class = 0x19,
};
constinit QueueItem mSSBCmd_BEItem = {};

}  // namespace

int Register_SSBCmd_BEQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mSSBCmd_BEItem, kSSBCmd_BEItem);
}
