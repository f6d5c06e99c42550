// QZ RXN recovery region item.
#include "RegisterFunctions.h"

namespace {

// The constant template that RegisterQueueItem receives together with the live record
// mQZRXNR_BINItem below.
constexpr QueueItem kQZRXNR_BINItem = {
    .ModuleId = Id_QZRXNR_BIN,
    .Priority = 0x8000,
    .Class = 0x01,
};
constinit QueueItem mQZRXNR_BINItem = {};

}  // namespace

// Returns whatever RegisterQueueItem answers for this item.
int Register_QZRXNR_BIN_QueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mQZRXNR_BINItem, kQZRXNR_BINItem);
}
