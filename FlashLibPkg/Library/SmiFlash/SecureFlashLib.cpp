// Secure-flash library item: asks the firmware for its secure-flash policy.
#include "KivHookTables.h"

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
