// Secure NVRAM capsule item.
#include "RegisterFunctions.h"

namespace {

// Class is not named, so it is zero; Priority 0x8000 is 32768.
constexpr QueueItem kSecFlashNvramCapsuleItem = {
    .ModuleId = ID_SECFLASH_NVRAM_CAPSULE,
    .Priority = 0x8000,
};
constinit QueueItem mSecFlashNvramCapsuleItem = {};

}  // namespace

int RegisterSecFlashNvramCapsuleQueueItem(QueueItemList* queue) {
  // The file's static item and its template go to RegisterQueueItem, whose status is returned as
  // is.
  return RegisterQueueItem(queue, &mSecFlashNvramCapsuleItem, kSecFlashNvramCapsuleItem);
}
