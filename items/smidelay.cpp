// SMI delay item ("/smidelay:"): the pause between flash SMIs.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kSmidelayItem = {
    .ModuleId = Id_smidelay,
    .Priority = 32766,
    .Class = 0x39,
};
constinit QueueItem mSmidelayItem = {};

}  // namespace

int RegistersmidelayQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mSmidelayItem, kSmidelayItem);
}
