// Secure boot-block capsule item.
#include "RegisterFunctions.h"

namespace {

// Registers the ID_SECFLASH_BOOTBLOCK_CAPSULE queue item; its template sets priority 0x8000 but no
// Class, so Class keeps its default value.
constexpr QueueItem kSecFlashBootBlockCapsuleItem = {
    .ModuleId = ID_SECFLASH_BOOTBLOCK_CAPSULE,
    .Priority = 0x8000,
};
constinit QueueItem mSecFlashBootBlockCapsuleItem = {};

}  // namespace

int RegisterSecFlashBootBlockCapsuleQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mSecFlashBootBlockCapsuleItem, kSecFlashBootBlockCapsuleItem);
}
