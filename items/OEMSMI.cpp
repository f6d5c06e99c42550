// OEM SMI item: raises an OEM software SMI named on the command line.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kOEMSMIItem = {
    .ModuleId = Id_OEMSMI,
    .Priority = 20020,
    .Class = 0x04,
};
constinit QueueItem mOEMSMIItem = {};

}  // namespace

int RegisterOEMSMIQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mOEMSMIItem, kOEMSMIItem,
                           kKivAppendRomToolItems ? QueueAppend::Yes : QueueAppend::No);
}
