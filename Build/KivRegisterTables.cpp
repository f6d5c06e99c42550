#include "KivHookTables.h"

#include "KivString.h"

const RegisterHook RegisterHooks[kRegisterSlotCount] = {
#define KIV_REGISTER_EMPTY(name) nullptr,
#define KIV_REGISTER(function) function,
#define KIV_REGISTER_LINUX(function) KIV_LINUX_ONLY(function, )
#include "RegisterTable.def"
#undef KIV_REGISTER_EMPTY
#undef KIV_REGISTER
#undef KIV_REGISTER_LINUX
    nullptr,
};

const char RegisterHookNames[kRegisterSlotCount - 1][kRegisterHookNameSize] = {
#define KIV_REGISTER_EMPTY(name) #name,
#define KIV_REGISTER(function) #function,
#define KIV_REGISTER_LINUX(function) KIV_LINUX_ONLY(#function, )
#include "RegisterTable.def"
#undef KIV_REGISTER_EMPTY
#undef KIV_REGISTER
#undef KIV_REGISTER_LINUX
};

const char ModuleIdNames[kKivModuleIdCount][kRegisterHookNameSize] = {
#define KIV_MODULE_ID(name) #name,
#define KIV_MODULE_ID_LINUX(name) KIV_LINUX_ONLY(#name, )
#include "ModuleIdList.def"
#undef KIV_MODULE_ID
#undef KIV_MODULE_ID_LINUX
};

const char* GetModuleIdName(u32 moduleId) {
  return moduleId < kKivModuleIdCount ? ModuleIdNames[moduleId] : "";
}
