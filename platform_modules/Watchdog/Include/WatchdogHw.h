// The board controller's watchdog window and the hooks over it that the
// watchdog modules publish as a PPI in PEI and a protocol in DXE, and the
// platform's own watchdog service that starts and stops the timer.
#pragma once

#include <cstdint>

#include "PiPei.h"

// The board controller window (byte accesses).
inline constexpr uint64_t kWatchdogControl = 0xFE4105B0;  // bit 0 set by the hooks; clear: stopped
inline constexpr uint64_t kWatchdogStatus = 0xFE4105B1;   // 3: the watchdog expired
inline constexpr uint64_t kWatchdogTimeout = 0xFE4105B2;
inline constexpr uint64_t kBoardFlag = 0xFE4105D7;
inline constexpr uint8_t kWatchdogExpiredStatus = 3;

struct WatchdogHardwareHooks {
  void(EFIAPI* Arm)();
  void(EFIAPI* Refresh)();
  BOOLEAN(EFIAPI* IsStopped)();
  BOOLEAN(EFIAPI* Expired)();
  void(EFIAPI* SetTimeout)(uint8_t Timeout);
};
static_assert(sizeof(WatchdogHardwareHooks) == 5 * sizeof(void*));

extern "C" {
void EFIAPI WatchdogHwArm();
BOOLEAN EFIAPI WatchdogHwIsStopped();
BOOLEAN EFIAPI WatchdogHwExpired();
void EFIAPI WatchdogHwSetTimeout(uint8_t Timeout);
}

// The hooks in slot order; refreshing arms again.
inline constexpr WatchdogHardwareHooks kWatchdogHardwareHooks = {WatchdogHwArm, WatchdogHwArm, WatchdogHwIsStopped,
                                                                 WatchdogHwExpired, WatchdogHwSetTimeout};

// The platform's PEI watchdog service.
struct WatchdogOperationsPpi {
  void(EFIAPI* Start)(uint32_t Seconds);
  uint8_t(EFIAPI* ExpiredInPreviousBoot)();  // 1: expired
  void(EFIAPI* Stop)();
  void* Reserved3;
  void* Reserved4;
  uint8_t(EFIAPI* IsRunning)();
};
static_assert(offsetof(WatchdogOperationsPpi, IsRunning) == 5 * sizeof(void*));

inline constexpr uint32_t kWatchdogArmSeconds = 90;
// CMOS byte that counts the expiries PEI has seen.
inline constexpr uint8_t kCmosWatchdogExpiries = 0x7A;
// The PCD that tells later phases of an expiry in the previous boot.
inline constexpr UINTN kPcdWatchdogExpired = 393;
