// Fault-tolerant flash item: the end of a fault-tolerant update.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kFT_Flash_EdItem = {
    .ModuleId = Id_FT_ED_Flash,
    .Priority = 20000,
    .Class = 0x10,
};
constinit QueueItem mFT_Flash_EdItem = {};

}  // namespace

int Register_FT_Flash_Ed_QueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mFT_Flash_EdItem, kFT_Flash_EdItem);
}
