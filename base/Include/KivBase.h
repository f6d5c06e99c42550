// Basic types of the shared base, which the utility and the firmware both
// use. Both build hosted on Linux for the tests and freestanding for UEFI,
// so only header-only parts of the C++ library are used here.
#pragma once

#include <cstddef>
#include <cstdint>

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using i8 = int8_t;
using i16 = int16_t;
using i32 = int32_t;

// printf-style checking for the print and log functions: outside text must
// reach them as an argument of "%s", never as the format.
#define KIV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

#define KIV_ARRAY_COUNT(a) (sizeof(a) / sizeof((a)[0]))
