// Engineering sub-item PRESET.
#include "RegisterFunctions.h"

namespace {

// Among the sub-items, only SFMDT shares priority 23850; Class and the other unnamed fields stay
// zero.
constexpr QueueItem kEGM_PRESETItem = {
    .ModuleId = Id_EGM_PRESET,
    .Priority = 23850,
};
constinit QueueItem mEGM_PRESETItem = {};

}  // namespace

int RegisterEGM_PRESET_QueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mEGM_PRESETItem, kEGM_PRESETItem);
}
