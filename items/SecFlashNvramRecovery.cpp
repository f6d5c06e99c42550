// Secure NVRAM recovery item.
#include "RegisterFunctions.h"

namespace {

// Identical to the NVRAM capsule template except for ModuleId; Class stays zero.
constexpr QueueItem kSecFlashNvramRecoveryItem = {
    .ModuleId = ID_SECFLASH_NVRAM_RECOVERY,
    .Priority = 0x8000,
};
constinit QueueItem mSecFlashNvramRecoveryItem = {};

}  // namespace

int RegisterSecFlashNvramRecoveryQueueItem(QueueItemList* queue) {
  // Uses the default QueueAppend argument, unlike SecFlashRecovery, and returns the status
  // unchanged.
  return RegisterQueueItem(queue, &mSecFlashNvramRecoveryItem, kSecFlashNvramRecoveryItem);
}
