// Module ids of the queue items, from the build's item table.
#pragma once

#include "KivBase.h"
#include "KivBuildVariant.h"

namespace module_ids {

// Linux numbers of the ids that only the Linux builds have.
inline constexpr u32 kLinuxOnlyIds[] = {
#define KIV_SLOT_EMPTY(slot)
#define KIV_ITEM(slot, id, linuxId, ...)
#define KIV_ITEM_LINUX(slot, id, linuxId, ...) linuxId,
#define KIV_MODULE_ID(id, linuxId)
#include "ItemTable.def"
};

// An id's number in this build: without the Linux-only ids, every id above
// one of them moves down by one.
constexpr u32 BuildId(u32 linuxId) {
  u32 id = linuxId;
  if (!kKivLinuxEdition) {
    for (u32 linuxOnly : kLinuxOnlyIds) {
      if (linuxOnly < linuxId) {
        id--;
      }
    }
  }
  return id;
}

}  // namespace module_ids

enum KivModuleId : u32 {
#define KIV_SLOT_EMPTY(slot)
#define KIV_ITEM(slot, id, linuxId, ...) id = module_ids::BuildId(linuxId),
#define KIV_ITEM_LINUX(slot, id, linuxId, ...) KIV_LINUX_ONLY(id = linuxId, )
#define KIV_MODULE_ID(id, linuxId) id = module_ids::BuildId(linuxId),
#include "ItemTable.def"
};

// Ids of this build; the build's tables check that they run 0..count-1
// without a gap or a repeat.
inline constexpr u32 kKivModuleIdCount = 0
#define KIV_SLOT_EMPTY(slot)
#define KIV_ITEM(slot, ...) +1
#define KIV_ITEM_LINUX(slot, ...) KIV_LINUX_ONLY(+1)
#define KIV_MODULE_ID(id, linuxId) +1
#include "ItemTable.def"
    ;
