// Open item for all non-critical blocks ("/K").
#include "EmbeddedConfig.h"
#include "RegisterFunctions.h"

namespace {

// FlashItem is set here, while the full flash item's template leaves it zero.
constexpr QueueItem kNCBFullOpenItem = {
    .ModuleId = Id_NCB_Open_File,
    .Priority = 22768,
    .Class = 0x11,
    .FlashItem = 1,
};
constinit QueueItem mNCBFullOpenItem = {};

}  // namespace

int RegisterNCBFullOpenQueueItem(QueueItemList* queue) {
  const int status = RegisterQueueItem(queue, &mNCBFullOpenItem, kNCBFullOpenItem);
  // The keyword is registered even when queue registration failed; only the queue registration's
  // status is returned.
  RegisterOptionKeyword(static_cast<i32>(kNCBFullOpenItem.ModuleId), "/K");
  return status;
}
