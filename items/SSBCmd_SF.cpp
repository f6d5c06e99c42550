// KOVU send-string item: the string sent when flashing starts.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kSSBCmd_SFItem = {
    .ModuleId = Id_SSB_SF,
    .Priority = 22766,
    .Class = 0x19,
};
constinit QueueItem mSSBCmd_SFItem = {};

}  // namespace

int Register_SSBCmd_SFQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mSSBCmd_SFItem, kSSBCmd_SFItem);
}
