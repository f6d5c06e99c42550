// NVM contents for the controller model: a flash (or an image, which has
// the same layout) with one valid shadow bank, its checksum, a CRC-location
// list with three sections, and a sealed firmware module where the bank's
// pointer word says. The defaults are the sample layout: 2 MiB, firmware
// slots at 0x2000 (in use) and 0xFD000 (free).
#pragma once

#include <vector>

#include "KivBase.h"

struct NicNvmLayout {
  u32 FlashSize = 0x200000;
  u16 FirmwarePointer = 0x8002;  // word 0x4A (0 or 0xFFFF: the small layout, pointer in 0x7F0)
  u16 SmallPointer = 0xFFFF;     // word 0x7F0
  u16 FreePointer = 0x80FD;      // word 0x40
  u16 Module1Pointer = 0x80A0;   // word 0x10: module 1 at 0 in the large layout
  u16 Version = 0x0100;          // word 5
  u16 CrcList = 0x0100;          // word 0x51 (0xFFFF: none)
  u8 Seed = 1;                   // the contents of the other words and of the module
  u32 Bank = 0;                  // byte offset of the valid bank (0 or 4096)
};

// Shadow indexes of the fixture's sections (the list at CrcList names them).
inline constexpr u16 kNicFixtureSections[] = {0x200, 0x210, 0x220};

std::vector<u8> BuildNicNvm(const NicNvmLayout& layout);
// The fixture's word at a shadow index of its valid bank.
u16 NicNvmWord(const std::vector<u8>& nvm, u32 bank, u16 index);
void SetNicNvmWord(std::vector<u8>& nvm, u32 bank, u16 index, u16 value);
// Rewrites word 0x3F of the bank so that words 0 to 0x3F sum to 0xBABA.
void FixNicNvmChecksum(std::vector<u8>& nvm, u32 bank);
