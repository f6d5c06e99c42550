// The generated tables of one build: the registration functions and the
// registration table with its slot names, and the module-id names.
#pragma once

#include <array>

#include "KivCore.h"
#include "ModuleIds.h"

// The registration function of every item of the build (Build/ItemTable.def).
#define KIV_SLOT_EMPTY(slot)
#define KIV_ITEM(slot, ...) KivStatus slot(QueueItemList* queue);
#define KIV_ITEM_LINUX(...) KIV_LINUX_ONLY(KIV_ITEM(__VA_ARGS__))
#define KIV_MODULE_ID(id, linuxId)
#include "ItemTable.def"

// Slots of the registration table: one per row, then the empty last slot.
inline constexpr u32 kRegisterSlotCount = 1
#define KIV_SLOT_EMPTY(slot) +1
#define KIV_ITEM(slot, ...) +1
#define KIV_ITEM_LINUX(slot, ...) KIV_LINUX_ONLY(+1)
#define KIV_MODULE_ID(id, linuxId)
#include "ItemTable.def"
    ;

extern const RegisterHook RegisterHooks[kRegisterSlotCount];
// Names of every slot but the last.
extern const char RegisterHookNames[kRegisterSlotCount - 1][kRegisterHookNameSize];
// The module-id names in id order.
extern const std::array<const char*, kKivModuleIdCount> ModuleIdNames;

// The build's complete hook tables, for the program's entry.
extern const KivHookTables kKivHookTables;
