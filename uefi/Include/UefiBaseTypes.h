// The UEFI calling convention, the native integer and the status values that
// the UEFI layer, the NIC driver and the firmware modules share.
#pragma once

#include <cstdint>

#include "KivUefiTypes.h"

// The firmware calls with the Microsoft convention on x64; the IA-32
// convention is the compiler's own, and the host tests' fakes use the host's.
#if defined(KIV_UEFI_FIRMWARE_ABI) && defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

using UINTN = uintptr_t;
using EFI_STATUS = UINTN;
using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using CHAR16 = char16_t;
using BOOLEAN = uint8_t;

inline constexpr EFI_STATUS kEfiErrorBit = static_cast<EFI_STATUS>(1) << (sizeof(EFI_STATUS) * 8 - 1);
inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = kEfiErrorBit | 2;
inline constexpr EFI_STATUS EFI_UNSUPPORTED = kEfiErrorBit | 3;
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = kEfiErrorBit | 5;
inline constexpr EFI_STATUS EFI_NOT_READY = kEfiErrorBit | 6;
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = kEfiErrorBit | 7;
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = kEfiErrorBit | 9;
inline constexpr EFI_STATUS EFI_VOLUME_FULL = kEfiErrorBit | 11;
inline constexpr EFI_STATUS EFI_NOT_FOUND = kEfiErrorBit | 14;
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = kEfiErrorBit | 15;
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = kEfiErrorBit | 20;
inline constexpr EFI_STATUS EFI_ABORTED = kEfiErrorBit | 21;
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = kEfiErrorBit | 25;
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = kEfiErrorBit | 26;
// A warning: the file was closed but not deleted.
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;

// Errors are negative as signed numbers in both widths.
constexpr bool EfiError(EFI_STATUS status) { return (status & kEfiErrorBit) != 0; }
