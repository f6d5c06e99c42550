// A queue record of an item driven by hand: its module id, class and
// selection, with the behaviour's parse and execute steps.
#pragma once

#include "ItemBehaviours.h"

inline QueueItem ItemRecord(u32 moduleId, u8 itemClass, const QueueItemBehaviour& behaviour, u8 selected) {
  QueueItem item = {};
  item.ModuleId = moduleId;
  item.Parse = behaviour.Parse;
  item.Execute = behaviour.Execute;
  item.Selected = selected;
  item.Class = itemClass;
  return item;
}
