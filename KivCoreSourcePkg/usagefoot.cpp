// Usage-foot item: the note at the end of the usage screen.
#include "RegisterFunctions.h"
#include "ModeFilter.h"
#include "UpdateFlow.h"
#include "UsageScreens.h"

namespace {

constexpr QueueItem kUsagefootItem = {
    .ModuleId = Id_usagefoot,
    .Parse = UsagefootParse,
    .Execute = UsagefootExecute,
    .Usage = PrintUsageNote,
    .Priority = 16370,
    .Class = kKivUsageItemClass,
};
constinit QueueItem mUsagefootItem = {};

}  // namespace

int RegisterusagefootQueueItem(QueueItemList* queue) {
  return RegisterQueueItem(queue, &mUsagefootItem, kUsagefootItem);
}

int UsagefootParse(ArgList*, QueueItem* item) {
  if (ModeFilterRefuses(item->Class)) {
    return 0;
  }
  item->Selected = 1;
  return 0;
}

int UsagefootExecute(QueueItemList*, u32) { return 0; }

void PrintUsageNote(int part, u32) {
  if (ModeFilterRefuses(mUsagefootItem.Class) || part != 0) {
    return;
  }
  gPrint("|Note:                                                                      |\n");
  gPrint("| 1. The expression enclosed by <> means it is a mandatory field.           |\n");
  gPrint("| 2. The expression enclosed by [] means it is an optional field.           |\n");
  gPrint("%s", kBoxBorder);
  CountUsageLines(3);
}
