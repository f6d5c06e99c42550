// Image-upload item: uploads the ROM image for the firmware to verify.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kUPEIItem = {
    .ModuleId = Id_UPEI,
    .Selected = 1,
    .Priority = 19500,
};
constinit QueueItem mUPEIItem = {};

}  // namespace

int Register_UPEI_QueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mUPEIItem, kUPEIItem);
}
