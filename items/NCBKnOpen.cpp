// Open item for the n-th non-critical block ("/Kn").
#include "KivHookTables.h"

namespace {

constexpr QueueItem kNCBKnOpenItem = {
    .ModuleId = Id_NCB_Kn_Open_File,
    .Priority = 22768,
    .Class = kKivNcbKnOpenClass,
    .FlashItem = 1,
};
constinit QueueItem mNCBKnOpenItem = {};

}  // namespace

int RegisterNCBKnOpenQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mNCBKnOpenItem, kNCBKnOpenItem);
}
