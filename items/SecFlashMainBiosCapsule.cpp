// Secure main-block capsule item.
#include "RegisterFunctions.h"

namespace {

// Template for this item; Class and every other field not named here are zero, and Priority 0x8000
// is 32768.
constexpr QueueItem kSecFlashMainBiosCapsuleItem = {
    .ModuleId = ID_SECFLASH_MAINBIOS_CAPSULE,
    .Priority = 0x8000,
};
constinit QueueItem mSecFlashMainBiosCapsuleItem = {};

}  // namespace

int RegisterSecFlashMainBiosCapsuleQueueItem(QueueItemList* queue) {
  // No QueueAppend argument is passed, unlike the SecFlashRecovery item, so the call's default
  // applies.
  return RegisterQueueItem(queue, &mSecFlashMainBiosCapsuleItem, kSecFlashMainBiosCapsuleItem);
}
