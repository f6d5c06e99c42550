// ROM-hole item by GUID ("/HOLE:").
#include "RegisterFunctions.h"

namespace {

// Registers the GUID ROM-hole queue item. The constant template and the zero-initialised record go
// to RegisterQueueItem, and the item is appended only when kKivAppendRomToolItems is set.
constexpr QueueItem kRomHoleFlashItem = {
    .ModuleId = Id_RomHole_Flash,
    .Priority = 0x8000,
    .Class = 0x15,
};
constinit QueueItem mRomHoleFlashItem = {};

}  // namespace

int RegisterRomHoleFlashQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mRomHoleFlashItem, kRomHoleFlashItem,
                           kKivAppendRomToolItems ? QueueAppend::Yes : QueueAppend::No);
}
