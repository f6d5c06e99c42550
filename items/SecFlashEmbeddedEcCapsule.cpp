// Secure embedded-EC capsule item.
#include "RegisterFunctions.h"

namespace {

// Registers the ID_SECFLASH_EMBEDDEDEC_CAPSULE queue item from a template that sets priority
// 0x8000 and leaves Class at its default value.
constexpr QueueItem kSecFlashEmbeddedEcCapsuleItem = {
    .ModuleId = ID_SECFLASH_EMBEDDEDEC_CAPSULE,
    .Priority = 0x8000,
};
constinit QueueItem mSecFlashEmbeddedEcCapsuleItem = {};

}  // namespace

int RegisterSecFlashEmbeddedEcCapsuleQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mSecFlashEmbeddedEcCapsuleItem, kSecFlashEmbeddedEcCapsuleItem);
}
