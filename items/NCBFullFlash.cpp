// Flash item for all non-critical blocks.
#include "RegisterFunctions.h"

namespace {

// The priority is 10000 above the 22768 of the matching open item.
constexpr QueueItem kNCBFullFlashItem = {
    .ModuleId = Id_NCB_Flash_File,
    .Priority = 32768,
    .Class = 0x11,
};
// Zeroed at compile time; registration is handed this record together with the constant template
// above.
constinit QueueItem mNCBFullFlashItem = {};

}  // namespace

int RegisterNCBFullFlashQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mNCBFullFlashItem, kNCBFullFlashItem);
}
