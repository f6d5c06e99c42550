// ROM-file-name item: argument 1, the ROM file.
#include "RegisterFunctions.h"

namespace {

constexpr QueueItem kFilenameItem = {
    .ModuleId = Id_filename,
    .Priority = 20070,
    .Class = 0x11,
};
constinit QueueItem mFilenameItem = {};

}  // namespace

int RegisterfilenameQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mFilenameItem, kFilenameItem);
}
