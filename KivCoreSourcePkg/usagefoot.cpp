// Usage-foot item: the note at the end of the usage screen.
#include "ItemBehaviours.h"
#include "ModeFilter.h"
#include "UpdateFlow.h"
#include "UsageScreens.h"

namespace {

// The item's live record: its callbacks read its class.
constinit QueueItem mUsagefootItem = {};

}  // namespace

constinit const QueueItemBehaviour kUsagefootItem = {
    .Parse = UsagefootParse,
    .Execute = UsagefootExecute,
    .Usage = PrintUsageNote,
    .Record = &mUsagefootItem,
};

KivStatus UsagefootParse(ArgList*, QueueItem* item) {
  if (ModeFilterRefuses(item->Class)) {
    return KIV_SUCCESS;
  }
  item->Selected = 1;
  return KIV_SUCCESS;
}

KivStatus UsagefootExecute(QueueItemList*, u32) { return KIV_SUCCESS; }

void PrintUsageNote(int part, u32) {
  if (ModeFilterRefuses(mUsagefootItem.Class) || part != 0) {
    return;
  }
  const u8 mark = MarkUsageLines();
  PrintBoxLine("Note:");
  PrintBoxLine(" 1. The expression enclosed by <> means it is a mandatory field.");
  PrintBoxLine(" 2. The expression enclosed by [] means it is an optional field.");
  PrintBoxBorder();
  // The closing border was never counted.
  KeepUsageLineCount(mark, 3);
}
