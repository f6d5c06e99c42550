// Flash-log item: records the update in the firmware's flash log.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kQel_FlashLogItem = {
    .ModuleId = Id_Qel_FlashLog,
    .Selected = 1,
    .Priority = 20000,
    .Class = 0x04,
};
constinit QueueItem mQel_FlashLogItem = {};

}  // namespace

int Register_Qel_FlashLog_QueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mQel_FlashLogItem, kQel_FlashLogItem);
}
