// Open item for all non-critical blocks ("/K").
#include "KivHookTables.h"

namespace {

constexpr QueueItem kNCBFullOpenItem = {
    .ModuleId = Id_NCB_Open_File,
    .Priority = 22768,
    .Class = 0x11,
    .FlashItem = 1,
};
constinit QueueItem mNCBFullOpenItem = {};

}  // namespace

int RegisterNCBFullOpenQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mNCBFullOpenItem, kNCBFullOpenItem);
}
