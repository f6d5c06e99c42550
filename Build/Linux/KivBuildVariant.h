// What sets the Linux builds apart in the shared tables.
#pragma once

// Expands its arguments in the Linux builds only.
#define KIV_LINUX_ONLY(...) __VA_ARGS__

// The ROM-id display, OEM SMI and ROM-hole items fill their records here but
// stay out of the queue, so they never run and their words are not taken.
inline constexpr bool kKivAppendRomToolItems = false;

// Class bytes that differ between the builds.
inline constexpr unsigned char kKivUsageItemClass = 61;
inline constexpr unsigned char kKivNcbKnOpenClass = 21;
