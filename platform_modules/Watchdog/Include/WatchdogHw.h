// The board controller's watchdog window and the hooks over it that the
// watchdog modules publish as a PPI in PEI and a protocol in DXE, and the
// platform's own watchdog service that starts and stops the timer.
#pragma once

#include "KivBase.h"

#include "PiPei.h"

// The board controller window (byte accesses).
inline constexpr u64 kWatchdogControl = 0xFE4105B0;  // bit 0 set by the hooks; clear: stopped
inline constexpr u64 kWatchdogStatus = 0xFE4105B1;   // 3: the watchdog expired
inline constexpr u64 kWatchdogTimeout = 0xFE4105B2;
inline constexpr u64 kBoardFlag = 0xFE4105D7;
inline constexpr u8 kWatchdogExpiredStatus = 3;

struct WatchdogHardwareHooks {
  void(EFIAPI* Arm)();
  void(EFIAPI* Refresh)();
  BOOLEAN(EFIAPI* IsStopped)();
  BOOLEAN(EFIAPI* Expired)();
  void(EFIAPI* SetTimeout)(u8 Timeout);
};
static_assert(sizeof(WatchdogHardwareHooks) == 5 * sizeof(void*));

extern "C" {
void EFIAPI WatchdogHwArm();
BOOLEAN EFIAPI WatchdogHwIsStopped();
BOOLEAN EFIAPI WatchdogHwExpired();
void EFIAPI WatchdogHwSetTimeout(u8 Timeout);
}

// The hooks in slot order; refreshing arms again.
inline constexpr WatchdogHardwareHooks kWatchdogHardwareHooks = {WatchdogHwArm, WatchdogHwArm, WatchdogHwIsStopped,
                                                                 WatchdogHwExpired, WatchdogHwSetTimeout};

// The platform's PEI watchdog service.
struct WatchdogOperationsPpi {
  void(EFIAPI* Start)(u32 Seconds);
  u8(EFIAPI* ExpiredInPreviousBoot)();  // 1: expired
  void(EFIAPI* Stop)();
  void* Reserved3;
  void* Reserved4;
  u8(EFIAPI* IsRunning)();
};
static_assert(offsetof(WatchdogOperationsPpi, IsRunning) == 5 * sizeof(void*));

inline constexpr u32 kWatchdogArmSeconds = 90;
// CMOS byte that counts the expiries PEI has seen.
inline constexpr u8 kCmosWatchdogExpiries = 0x7A;
// The PCD that tells later phases of an expiry in the previous boot.
inline constexpr UINTN kPcdWatchdogExpired = 393;
