// What sets the UEFI builds apart in the shared tables.
#pragma once

// The Linux driver item and its id do not exist here: every module id from
// the driver item's on is one lower than in the Linux builds.
#define KIV_LINUX_ONLY(...)
#define KIV_LINUX_OR_UEFI(forLinux, forUefi) forUefi
inline constexpr bool kKivLinuxEdition = false;

// The edition's command-line rules and screens: the UEFI applications check
// their words by the UEFI rules, print the UEFI banners and usage heads and
// carry this version.
inline constexpr bool kKivUefiArgumentRules = true;
inline constexpr bool kKivUefiScreens = true;
inline constexpr const char kKivVersionText[] = "5.13.00.2000";
// The x64 and the IA-32 application differ only by the build.
inline constexpr const char* kKivProgramName = sizeof(void*) == 8 ? "MovraneEfi64" : "MovraneEfi32";

// Where the application finds its own file for the appended container: the
// image named by argument 0, with ".EFI" added when it lacks it.
inline constexpr bool kKivOwnImageFromFirstArgument = true;
