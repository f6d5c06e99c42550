// Firmware information item: reads the firmware's ROM information into the block table.
#include "KivHookTables.h"

namespace {

constexpr QueueItem kInitBiosInfoItem = {
    .ModuleId = ID_INIT_BIOS_INFO,
    .Name = "ID_INIT_BIOS_INFO",
    .Selected = 1,
    .Priority = 0x4000,
};
constinit QueueItem mInitBiosInfoItem = {};

}  // namespace

int RegisterInitBiosInfoQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mInitBiosInfoItem, kInitBiosInfoItem);
}
