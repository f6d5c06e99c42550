// QZ update item: updates the QZ region from the ROM file.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kQzulItem = {
    .ModuleId = Id_qzul,
    .Exclusive = 1,
    .Priority = 0x8000,
    .Class = 0x05,
};
constinit QueueItem mQzulItem = {};

}  // namespace

int RegisterqzulQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mQzulItem, kQzulItem);
}
