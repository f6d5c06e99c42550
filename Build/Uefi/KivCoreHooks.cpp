// The fixed hook tables of the UEFI shell applications: no driver, Secure
// Boot or driver-build hooks.
#include "ConsoleOutput.h"
#include "Jept.h"
#include "KivHookTables.h"
#include "KivVerboseMode.h"
#include "UsageScreens.h"

namespace {

constexpr PreInitHook kPreInitHooks[4] = {
    InstallConsolePrint,
    InstallExitReporter,
    nullptr,  // a slot nothing fills
    nullptr,
};

constexpr PreParseHook kPreParseHooks[5] = {
    PreParseNop, ResetJeptState, UsageheadPreParseHook, VerboseModeHook, nullptr,
};

constexpr ParseHook kParseHooks[2] = {};

// There is no driver to load at start-up or to unload at the end.
bool StartupNop(ArgList*, u32) { return true; }
void FinalExitNop(ArgList*) {}

constexpr StartupHook kStartupHooks[2] = {StartupNop, nullptr};
constexpr FinalExitHook kFinalExitHooks[2] = {FinalExitNop, nullptr};

}  // namespace

constinit const KivHookTables kKivHookTables = {
    .PreInit = kPreInitHooks,
    .PreParse = kPreParseHooks,
    .Parse = kParseHooks,
    .Register = RegisterHooks,
    .RegisterNames = RegisterHookNames,
    .Startup = kStartupHooks,
    .FinalExit = kFinalExitHooks,
};
