// Secure-flash library item: asks the firmware for its secure-flash policy.
#include "RegisterFunctions.h"
#include "SecureFlashLib.h"

namespace {

constexpr QueueItem kSecureFlashLibItem = {
    .ModuleId = ID_SECURE_FLASH,
    .Name = "ID_SECURE_FLASH_LIB",
    .Selected = 1,
    .Priority = 0x6000,
};
constinit QueueItem mSecureFlashLibItem = {};

}  // namespace

int RegisterSecureFlashQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mSecureFlashLibItem, kSecureFlashLibItem);
}

// The policy request joins with the secure-flash requests; until then no
// policy is ever held, so every path takes the unsigned-image way.
bool IsFlashPolicyLoaded() { return false; }
