// What sets the UEFI builds apart in the shared tables.
#pragma once

// The Linux driver item and its id do not exist here: every module id from
// the driver item's on is one lower than in the Linux builds.
#define KIV_LINUX_ONLY(...)

// The ROM-id display, OEM SMI and ROM-hole items run in these builds.
inline constexpr bool kKivAppendRomToolItems = true;

// Class bytes that differ between the builds.
inline constexpr unsigned char kKivUsageItemClass = 57;
inline constexpr unsigned char kKivNcbKnOpenClass = 17;
