// Secure recovery item. It is never appended, so it never runs.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kSecFlashRecoveryItem = {
    .ModuleId = ID_SECFLASH_RECOVERY,
    .Priority = 0x8000,
    .Class = 0x39,
};
constinit QueueItem mSecFlashRecoveryItem = {};

}  // namespace

int RegisterSecFlashRecoveryQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mSecFlashRecoveryItem, kSecFlashRecoveryItem, QueueAppend::No);
}
