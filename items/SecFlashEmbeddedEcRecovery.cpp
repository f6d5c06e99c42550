// Secure embedded-EC recovery item.
#include "RegisterFunctions.h"

namespace {

// Registers the ID_SECFLASH_EMBEDDEDEC_RECOVERY queue item from a template that sets priority
// 0x8000 and leaves Class at its default value.
constexpr QueueItem kSecFlashEmbeddedEcRecoveryItem = {
    .ModuleId = ID_SECFLASH_EMBEDDEDEC_RECOVERY,
    .Priority = 0x8000,
};
constinit QueueItem mSecFlashEmbeddedEcRecoveryItem = {};

}  // namespace

int RegisterSecFlashEmbeddedEcRecoveryQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mSecFlashEmbeddedEcRecoveryItem, kSecFlashEmbeddedEcRecoveryItem);
}
