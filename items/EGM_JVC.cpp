// Engineering sub-item JVC.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kEGM_JVCItem = {
    .ModuleId = Id_EGM_JVC,
    .Priority = 32800,
};
// constinit requires this all-zero record to be initialised at compile time, before any
// registration call.
constinit QueueItem mEGM_JVCItem = {};

}  // namespace

int RegisterEGM_JVC_QueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mEGM_JVCItem, kEGM_JVCItem);
}
