// Global secure-flash item: the secure update of the selected regions.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kQelGlobalSecureFlashItem = {
    .ModuleId = Id_QelGlobalSecureFlash,
    .Priority = 32771,
};
constinit QueueItem mQelGlobalSecureFlashItem = {};

}  // namespace

int RegisterQelGlobalSecureFlashQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mQelGlobalSecureFlashItem, kQelGlobalSecureFlashItem);
}
