// Secure main-block recovery item.
#include "RegisterFunctions.h"

namespace {

// Same Priority as the main-block capsule item; only ModuleId differs, and Class stays zero.
constexpr QueueItem kSecFlashMainBiosRecoveryItem = {
    .ModuleId = ID_SECFLASH_MAINBIOS_RECOVERY,
    .Priority = 0x8000,
};
// Zero-filled at compile time by constinit; only its address goes to RegisterQueueItem.
constinit QueueItem mSecFlashMainBiosRecoveryItem = {};

}  // namespace

int RegisterSecFlashMainBiosRecoveryQueueItem(QueueItemList* queue) {
  // Returns RegisterQueueItem's status unchanged, using the default QueueAppend argument.
  return RegisterQueueItem(queue, &mSecFlashMainBiosRecoveryItem, kSecFlashMainBiosRecoveryItem);
}
