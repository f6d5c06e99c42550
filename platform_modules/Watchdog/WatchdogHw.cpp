// The board controller's watchdog window: armed, stopped, its expiry and
// its timeout, for the watchdog modules of PEI and DXE.
#include "WatchdogHw.h"

#include "BoardIo.h"

extern "C" void EFIAPI WatchdogHwArm() {
  const BOARD_IO* io = BoardIo();
  io->MmioWrite8(kWatchdogControl, static_cast<u8>(io->MmioRead8(kWatchdogControl) | 1));
}

extern "C" BOOLEAN EFIAPI WatchdogHwIsStopped() { return (BoardIo()->MmioRead8(kWatchdogControl) & 1) == 0; }

extern "C" BOOLEAN EFIAPI WatchdogHwExpired() {
  return BoardIo()->MmioRead8(kWatchdogStatus) == kWatchdogExpiredStatus;
}

extern "C" void EFIAPI WatchdogHwSetTimeout(u8 Timeout) { BoardIo()->MmioWrite8(kWatchdogTimeout, Timeout); }
