// Ignore-embedded-configuration item ("/DU").
#include "RegisterFunctions.h"

namespace {

// Class 0x39 is shared with the defans, smidelay and deleteoemactkey items; Selected and Exclusive
// stay zero.
constexpr QueueItem kDelKZPItem = {
    .ModuleId = Id_delKZP,
    .Priority = 19999,
    .Class = 0x39,
};
constinit QueueItem mDelKZPItem = {};

}  // namespace

int RegisterdelKZPQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mDelKZPItem, kDelKZPItem);
}
