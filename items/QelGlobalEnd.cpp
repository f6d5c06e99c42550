// End item: the last step of every run.
#include "EmbeddedConfig.h"
#include "RegisterFunctions.h"
#include "OptionState.h"

namespace {

constexpr QueueItem kQelGlobalEndItem = {
    .ModuleId = Id_QelGlobal_End,
    .Selected = 1,
    .Priority = 40000,
    .Class = 0x04,
};
constinit QueueItem mQelGlobalEndItem = {};

}  // namespace

int RegisterQelGlobalEndQueueItem(QueueItemList* queue) {
  const int status = RegisterQueueItem(queue, &mQelGlobalEndItem, kQelGlobalEndItem);
  // Registered last but one, the end item sees the whole queue.
  if (!IsDelKzpSelected()) {
    ApplyDisabledOptions(queue);
  }
  return status;
}
