// SMI delay item ("/smibkdelay:"): the number of blocks between pauses.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kSmibkdelayItem = {
    .ModuleId = Id_smibkdelay,
    .Priority = 32766,
    .Class = 0x39,
};
constinit QueueItem mSmibkdelayItem = {};

}  // namespace

int RegistersmibkdelayQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mSmibkdelayItem, kSmibkdelayItem);
}
