// The behaviour of every queue item of the build, declared from the build's
// item table: each package defines those of its own items, and the build's
// wiring (Build/) turns the table's rows into the registration functions.
#pragma once

#include "KivCore.h"
#include "ModuleIds.h"

#define KIV_SLOT_EMPTY(slot)
#define KIV_ITEM(slot, id, linuxId, flags, priority, itemClass, keyword, append, name, behaviour) \
  extern const QueueItemBehaviour behaviour;
#define KIV_ITEM_LINUX(...) KIV_LINUX_ONLY(KIV_ITEM(__VA_ARGS__))
#define KIV_MODULE_ID(id, linuxId)
#include "ItemTable.def"
