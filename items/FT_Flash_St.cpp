// Fault-tolerant flash item: the start of a fault-tolerant update.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kFT_Flash_StItem = {
    .ModuleId = Id_FT_ST_Flash,
    .Priority = 20000,
    .Class = 0x10,
};
constinit QueueItem mFT_Flash_StItem = {};

}  // namespace

int Register_FT_Flash_St_QueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mFT_Flash_StItem, kFT_Flash_StItem);
}
