// The registration function of every queue item of the build, declared from
// the registration table: each package defines the ones of its own items,
// and the build's wiring puts them into the table in slot order.
#pragma once

#include "KivCore.h"
#include "ModuleIds.h"

#define KIV_REGISTER_EMPTY(name)
#define KIV_REGISTER(function) int function(QueueItemList* queue);
#define KIV_REGISTER_LINUX(function) KIV_LINUX_ONLY(KIV_REGISTER(function))
#include "RegisterTable.def"
#undef KIV_REGISTER_EMPTY
#undef KIV_REGISTER
#undef KIV_REGISTER_LINUX
