// Secure boot-block recovery item.
#include "RegisterFunctions.h"

namespace {

// Registers the ID_SECFLASH_BOOTBLOCK_RECOVERY queue item from a template that sets priority
// 0x8000 and leaves Class at its default value.
constexpr QueueItem kSecFlashBootBlockRecoveryItem = {
    .ModuleId = ID_SECFLASH_BOOTBLOCK_RECOVERY,
    .Priority = 0x8000,
};
constinit QueueItem mSecFlashBootBlockRecoveryItem = {};

}  // namespace

int RegisterSecFlashBootBlockRecoveryQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mSecFlashBootBlockRecoveryItem, kSecFlashBootBlockRecoveryItem);
}
