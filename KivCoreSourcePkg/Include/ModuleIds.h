// Module ids of the queue items, in id order.
#pragma once

#include "KivBase.h"
#include "KivBuildVariant.h"

enum KivModuleId : u32 {
#define KIV_MODULE_ID(name) name,
#define KIV_MODULE_ID_LINUX(name) KIV_LINUX_ONLY(name, )
#include "ModuleIdList.def"
#undef KIV_MODULE_ID
#undef KIV_MODULE_ID_LINUX
  kKivModuleIdCount
};
