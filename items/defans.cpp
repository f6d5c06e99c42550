// Default-answer item ("/DEFANS"): answers every prompt with its default.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kDefansItem = {
    .ModuleId = Id_defans,
    .Priority = 20020,
    .Class = 0x39,
};
constinit QueueItem mDefansItem = {};

}  // namespace

int RegisterdefansQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mDefansItem, kDefansItem);
}
