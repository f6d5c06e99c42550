// The generated tables of one build: the registration table with its slot
// names, and the module-id names.
#pragma once

#include "RegisterFunctions.h"

// Slots of the registration table: one per row, then the empty last slot.
inline constexpr u32 kRegisterSlotCount = 1
#define KIV_REGISTER_EMPTY(name) +1
#define KIV_REGISTER(function) +1
#define KIV_REGISTER_LINUX(function) KIV_LINUX_ONLY(+1)
#include "RegisterTable.def"
#undef KIV_REGISTER_EMPTY
#undef KIV_REGISTER
#undef KIV_REGISTER_LINUX
    ;

extern const RegisterHook RegisterHooks[kRegisterSlotCount];
// Names of every slot but the last.
extern const char RegisterHookNames[kRegisterSlotCount - 1][kRegisterHookNameSize];
extern const char ModuleIdNames[kKivModuleIdCount][kRegisterHookNameSize];

// The build's complete hook tables, for the program's entry.
extern const KivHookTables kKivHookTables;
