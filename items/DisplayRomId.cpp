// ROM-id display item ("/U").
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kDisplayRomIdItem = {
    .ModuleId = Id_Display_RomId,
    .Exclusive = 1,
    .Priority = 20050,
    .Class = 0x11,
};
// Internal linkage keeps this record apart from the same-named record in DisplayRomIdItem.cpp.
constinit QueueItem mDisplayRomIdItem = {};

}  // namespace

int RegisterDisplayRomIdQueueItem(QueueItemList* queue) {
  // kKivAppendRomToolItems alone chooses whether the item is registered with QueueAppend::Yes or
  // QueueAppend::No.
  return RegisterQueueItem(queue, &mDisplayRomIdItem, kDisplayRomIdItem,
                           kKivAppendRomToolItems ? QueueAppend::Yes : QueueAppend::No);
}
