// The fixed hook tables of the Linux programs.
#include "ConsoleOutput.h"
#include "DriverManager.h"
#include "EfiVariables.h"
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

// Unlike the UEFI table, this one also holds the driver-option scan and the two Secure Boot hooks;
// its last slot is nullptr.
constexpr PreParseHook kPreParseHooks[8] = {
    PreParseNop,           ScanDriverOptions,     ProbeSecureBoot, ResetJeptState,
    CheckSecureBootDriver, UsageheadPreParseHook, VerboseModeHook, nullptr,
};

// Both slots are value-initialised to nullptr.
constexpr ParseHook kParseHooks[2] = {};

// The three driver hooks sit in table order, followed by nullptr.
constexpr StartupHook kStartupHooks[4] = {LoadDriverHook, MakeDriverHook, GenDriverHook, nullptr};

// The driver unload here pairs with the start-up table's load hook.
constexpr FinalExitHook kFinalExitHooks[2] = {UnloadDriverHook, nullptr};

}  // namespace

// The registration hooks and their names come from the generated item table that the UEFI build
// shares; the other tables are this file's own.
constinit const KivHookTables kKivHookTables = {
    .PreInit = kPreInitHooks,
    .PreParse = kPreParseHooks,
    .Parse = kParseHooks,
    .Register = RegisterHooks,
    .RegisterNames = RegisterHookNames,
    .Startup = kStartupHooks,
    .FinalExit = kFinalExitHooks,
};
