// Engineering sub-item SFMDT.
#include "RegisterFunctions.h"

namespace {

// Identical to the PRESET template apart from the module id: priority 23850 and zero for every
// other field.
constexpr QueueItem kEGM_SFMDTItem = {
    .ModuleId = Id_EGM_SFMDT,
    .Priority = 23850,
};
constinit QueueItem mEGM_SFMDTItem = {};

}  // namespace

int RegisterEGM_SFMDT_QueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mEGM_SFMDTItem, kEGM_SFMDTItem);
}
