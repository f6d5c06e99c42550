// The one seam through which the platform modules touch the board: memory-
// mapped registers, I/O ports and CPUID. The firmware builds link the
// instance that executes the accesses; host tests link a board model.
#pragma once

#include <cstdint>

struct BOARD_IO {
  uint8_t (*MmioRead8)(uint64_t Address);
  uint16_t (*MmioRead16)(uint64_t Address);
  uint32_t (*MmioRead32)(uint64_t Address);
  void (*MmioWrite8)(uint64_t Address, uint8_t Value);
  uint8_t (*IoRead8)(uint16_t Port);
  void (*IoWrite8)(uint16_t Port, uint8_t Value);
  // Registers EAX, EBX, ECX, EDX of the leaf.
  void (*Cpuid)(uint32_t Leaf, uint32_t Registers[4]);
};

// The board's table; never null.
const BOARD_IO* BoardIo();
