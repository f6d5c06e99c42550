// Engineering-mode item: parses the engineering options for its sub-items.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kEGMItem = {
    .ModuleId = Id_EGM,
    .Priority = 20020,
};
constinit QueueItem mEGMItem = {};

}  // namespace

int RegisterEGMQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mEGMItem, kEGMItem);
}
