/*
 * Builds fixture flash images: a 0xFF-filled flash whose valid bank gets seeded filler words, then
 * the layout's pointer, version and CRC-list words, a checksum, and a sealed firmware module at
 * the firmware pointer. The word helpers read and write little-endian words at a bank's byte
 * offset.
 */
#include "NicNvmFixture.h"

#include <span>

#include "NicControllerModel.h"

namespace {

// One 4 KiB bank: 2048 16-bit words.
constexpr u32 kBankWords = 2048;

bool PointerSet(u16 word) { return word != 0 && word != 0xFFFF; }

}  // namespace

u16 NicNvmWord(const std::vector<u8>& nvm, u32 bank, u16 index) {
  // Low byte first: index 0x3F of bank 4096 sits at bytes 4222 and 4223.
  return static_cast<u16>(nvm[bank + index * 2u] | nvm[bank + index * 2u + 1] << 8);
}

void SetNicNvmWord(std::vector<u8>& nvm, u32 bank, u16 index, u16 value) {
  nvm[bank + index * 2u] = static_cast<u8>(value);
  nvm[bank + index * 2u + 1] = static_cast<u8>(value >> 8);
}

void FixNicNvmChecksum(std::vector<u8>& nvm, u32 bank) {
  u16 sum = 0;
  for (u16 index = 0; index < 0x3F; index++) {
    sum = static_cast<u16>(sum + NicNvmWord(nvm, bank, index));
  }
  // The subtraction wraps modulo 2^16, so words 0 to 0x3F then sum to 0xBABA; a sum of 0xC000
  // gives 0xFABA.
  SetNicNvmWord(nvm, bank, 0x3F, static_cast<u16>(0xBABA - sum));
}

std::vector<u8> BuildNicNvm(const NicNvmLayout& layout) {
  std::vector<u8> nvm(layout.FlashSize, 0xFF);
  u32 bank = layout.Bank;
  for (u16 index = 0; index < kBankWords; index++) {
    // Filler, overwritten below where header words matter; Seed 1 gives word 2 the value 0x0101 +
    // 14 = 0x010F.
    SetNicNvmWord(nvm, bank, index, static_cast<u16>(layout.Seed * 0x0101u + index * 7u));
  }
  bool large = PointerSet(layout.FirmwarePointer);
  SetNicNvmWord(nvm, bank, 0x05, layout.Version);
  SetNicNvmWord(nvm, bank, 0x10, layout.Module1Pointer);
  SetNicNvmWord(nvm, bank, 0x11, layout.FlashSize == 0x200000 ? 0x0005 : 0x0004);
  SetNicNvmWord(nvm, bank, 0x12, 0x4000 | layout.Seed);
  SetNicNvmWord(nvm, bank, 0x40, layout.FreePointer);
  // Module size in 4 KiB units: 0xFB * 4096 = 0xFB000, the large size below.
  SetNicNvmWord(nvm, bank, 0x41, large ? 0xFB : 0x7B);
  SetNicNvmWord(nvm, bank, 0x4A, layout.FirmwarePointer);
  SetNicNvmWord(nvm, bank, 0x51, layout.CrcList);
  SetNicNvmWord(nvm, bank, 0x7F0, layout.SmallPointer);
  if (layout.CrcList != 0xFFFF) {
    u16 p = layout.CrcList;
    SetNicNvmWord(nvm, bank, static_cast<u16>(p + 3), kNicFixtureSections[0]);
    SetNicNvmWord(nvm, bank, static_cast<u16>(p + 5), 0);
    SetNicNvmWord(nvm, bank, static_cast<u16>(p + 6), kNicFixtureSections[2]);
    SetNicNvmWord(nvm, bank, static_cast<u16>(p + 7), kNicFixtureSections[1]);
    SetNicNvmWord(nvm, bank, static_cast<u16>(p + 11), 0);
    // Headers with a stale CRC byte; the first section's second word marks
    // the extended type (bits 10:8 = 2), which brings in the list's words
    // p+5 and p+6.
    SetNicNvmWord(nvm, bank, kNicFixtureSections[0], 0x0003);
    SetNicNvmWord(nvm, bank, kNicFixtureSections[0] + 1, static_cast<u16>(0x0200 | layout.Seed));
    SetNicNvmWord(nvm, bank, kNicFixtureSections[1], 0x0004);
    SetNicNvmWord(nvm, bank, kNicFixtureSections[2], 0x0002);
  }
  // Must follow the writes to words 5 and 0x10 to 0x12, which enter the sum.
  FixNicNvmChecksum(nvm, bank);
  u16 pointer = large ? layout.FirmwarePointer : layout.SmallPointer;
  if (PointerSet(pointer)) {
    // With bit 15 set the pointer is a 4 KiB sector number (0x8002 gives 0x2000); otherwise it is
    // a byte offset.
    u32 offset = (pointer & 0x8000) != 0 ? (pointer & 0x7FFFu) * 4096u : pointer;
    u32 size = large ? 0xFB000 : 0x7B000;
    // A module that would run past the flash is not written and stays 0xFF; the u64 sum keeps a
    // large offset from wrapping.
    if (static_cast<u64>(offset) + size <= nvm.size()) {
      std::span<u8> module(nvm.data() + offset, size);
      // Bytes 0 to 7 are left for SealNicModule.
      for (u32 index = 8; index < size; index++) {
        module[index] = static_cast<u8>(index * 13u + layout.Seed * 101u + (index >> 12));
      }
      SealNicModule(module);
    }
  }
  return nvm;
}
