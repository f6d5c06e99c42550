// ROM-hole item for all ROM holes ("/L").
#include "RegisterFunctions.h"

namespace {

// FlashItem is set here, unlike in the restart item's template.
constexpr QueueItem kRHFullFlashItem = {
    .ModuleId = Id_RH_Full_Flash,
    .Priority = 0x7FFF,
    .Class = 0x15,
    .FlashItem = 1,
};
constinit QueueItem mRHFullFlashItem = {};

}  // namespace

int RegisterRHFullFlashQueueItem(QueueItemList* queue) {
  // Passes QueueAppend::Yes when kKivAppendRomToolItems is set, otherwise No; the /Ln item
  // registers the same way.
  return RegisterQueueItem(queue, &mRHFullFlashItem, kRHFullFlashItem,
                           kKivAppendRomToolItems ? QueueAppend::Yes : QueueAppend::No);
}
