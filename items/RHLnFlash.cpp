// ROM-hole item for the n-th ROM hole ("/Ln").
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kRHLnFlashItem = {
    .ModuleId = Id_RH_Ln_Flash,
    .Priority = 0x7FFF,
    .Class = 0x15,
    .FlashItem = 1,
};
constinit QueueItem mRHLnFlashItem = {};

}  // namespace

int RegisterRHLnFlashQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mRHLnFlashItem, kRHLnFlashItem,
                           kKivAppendRomToolItems ? QueueAppend::Yes : QueueAppend::No);
}
