// KOVU send-string item: the string sent before flashing.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kSSBCmd_BFItem = {
    .ModuleId = Id_SSB_BF,
    .Priority = 20022,
    .Class = 0x19,
};
constinit QueueItem mSSBCmd_BFItem = {};

}  // namespace

int Register_SSBCmd_BFQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mSSBCmd_BFItem, kSSBCmd_BFItem);
}
