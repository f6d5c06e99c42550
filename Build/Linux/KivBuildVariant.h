// What sets the Linux builds apart in the shared tables.
#pragma once

// Expands its arguments in the Linux builds only.
#define KIV_LINUX_ONLY(...) __VA_ARGS__
// The first argument in the Linux builds, the second in the UEFI builds: for
// the rows of the item table that differ between the editions.
#define KIV_LINUX_OR_UEFI(forLinux, forUefi) forLinux
inline constexpr bool kKivLinuxEdition = true;

// The edition's command-line rules and screens: the Linux programs check
// their words by the Linux rules, print the Linux banners and usage heads and
// carry this version.
inline constexpr bool kKivUefiArgumentRules = false;
inline constexpr bool kKivUefiScreens = false;
inline constexpr const char kKivVersionText[] = "5.13.00.2101";
// The 64-bit and the 32-bit program differ only by the build.
inline constexpr const char* kKivProgramName = sizeof(void*) == 8 ? "MovraneLnx64" : "MovraneLnx32";

// Where the program finds its own file for the appended container: the
// Linux programs ask the OS (GetProgramPath).
inline constexpr bool kKivOwnImageFromFirstArgument = false;
