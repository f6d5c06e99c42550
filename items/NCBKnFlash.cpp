// Flash item for the n-th non-critical block.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kNCBKnFlashItem = {
    .ModuleId = Id_NCB_Kn_Flash_File,
    .Priority = 32768,
    .Class = 0x11,
};
constinit QueueItem mNCBKnFlashItem = {};

}  // namespace

int RegisterNCBKnFlashQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mNCBKnFlashItem, kNCBKnFlashItem);
}
