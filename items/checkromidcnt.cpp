// ROM-id length item: how many characters of the ROM id are compared.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kCheckromidcntItem = {
    .ModuleId = Id_checkromidcnt,
    .Priority = 20003,
    .Class = 0x01,
};
constinit QueueItem mCheckromidcntItem = {};

}  // namespace

int RegistercheckromidcntQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mCheckromidcntItem, kCheckromidcntItem);
}
