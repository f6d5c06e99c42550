// The one seam through which the platform modules touch the board: memory-
// mapped registers, I/O ports and CPUID. The firmware builds link the
// instance that executes the accesses; host tests link a board model.
#pragma once

#include "KivBase.h"

struct BOARD_IO {
  u8 (*MmioRead8)(u64 Address);
  u16 (*MmioRead16)(u64 Address);
  u32 (*MmioRead32)(u64 Address);
  void (*MmioWrite8)(u64 Address, u8 Value);
  u8 (*IoRead8)(u16 Port);
  void (*IoWrite8)(u16 Port, u8 Value);
  // Registers EAX, EBX, ECX, EDX of the leaf.
  void (*Cpuid)(u32 Leaf, u32 Registers[4]);
};

// The board's table; never null.
const BOARD_IO* BoardIo();
