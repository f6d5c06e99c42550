// KOVU send-string item: the string sent after flashing.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kSSBCmd_AFItem = {
    .ModuleId = Id_SSB_AF,
    .Priority = 32771,
    .Class = 0x19,
};
constinit QueueItem mSSBCmd_AFItem = {};

}  // namespace

int Register_SSBCmd_AFQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mSSBCmd_AFItem, kSSBCmd_AFItem);
}
