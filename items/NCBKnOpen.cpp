// Open item for the n-th non-critical block ("/Kn").
#include "EmbeddedConfig.h"
#include "RegisterFunctions.h"

namespace {

// Unlike the full open item, its class comes from a configuration constant rather than 0x11.
constexpr QueueItem kNCBKnOpenItem = {
    .ModuleId = Id_NCB_Kn_Open_File,
    .Priority = 22768,
    .Class = kKivNcbKnOpenClass,
    .FlashItem = 1,
};
constinit QueueItem mNCBKnOpenItem = {};

}  // namespace

int RegisterNCBKnOpenQueueItem(QueueItemList* queue) {
  const int status = RegisterQueueItem(queue, &mNCBKnOpenItem, kNCBKnOpenItem);
  // The keyword is registered after the queue item, whatever status that returned, under the same
  // module id.
  RegisterOptionKeyword(static_cast<i32>(kNCBKnOpenItem.ModuleId), "/K");
  return status;
}
