// Secure capsule item ("/CAPSULE").
#include "RegisterFunctions.h"

namespace {

// Registers the ID_SECFLASH_CAPSULE queue item; its Class 0x39 equals kCapsuleClass, which the
// capsule and recovery parses test against the mode filter.
constexpr QueueItem kSecFlashCapsuleItem = {
    .ModuleId = ID_SECFLASH_CAPSULE,
    .Priority = 0x8000,
    .Class = 0x39,
};
constinit QueueItem mSecFlashCapsuleItem = {};

}  // namespace

int RegisterSecFlashCapsuleQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mSecFlashCapsuleItem, kSecFlashCapsuleItem);
}
