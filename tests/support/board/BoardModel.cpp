/*
 * Models the board for host tests. BoardIo hands the modules kModelIo while a BoardModel lives and
 * kNoBoardIo otherwise, and each kModelIo entry forwards to the active model's Read, Write8, In8,
 * Out8 or Cpuid. Read sorts an address into the configuration, private register or board window
 * range, and anything else fails the test. Tests fill the model first through AddPciFunction,
 * SetPciConfig8, SetPrivateRegister, BoardByte, Cmos and SetCpuid, then check MmioWrites
 * afterwards.
 */
#include "BoardModel.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kConfigBase = 0xC0000000;
constexpr uint64_t kConfigEnd = kConfigBase + (256ull << 20);
constexpr uint64_t kPrivateBase = 0xFD000000;
constexpr uint64_t kPrivateEnd = 0xFE000000;
constexpr uint64_t kBoardWindowBase = 0xFE410500;

BoardModel* gActiveBoard = nullptr;

// Packs a function into the key that Read takes from bits 12 and up of a configuration offset: bus
// 0, device 31, function 2 gives (31 << 3) | 2 = 0xFA, which is offset 0xFA000 shifted right by
// 12.
uint32_t ConfigKey(uint32_t bus, uint32_t device, uint32_t function) { return (bus << 8) | (device << 3) | function; }

uint8_t ModelRead8(uint64_t address) { return static_cast<uint8_t>(BoardModel::Active().Read(address, 1)); }
uint16_t ModelRead16(uint64_t address) { return static_cast<uint16_t>(BoardModel::Active().Read(address, 2)); }
uint32_t ModelRead32(uint64_t address) { return static_cast<uint32_t>(BoardModel::Active().Read(address, 4)); }
void ModelWrite8(uint64_t address, uint8_t value) { BoardModel::Active().Write8(address, value); }
uint8_t ModelIn8(uint16_t port) { return BoardModel::Active().In8(port); }
void ModelOut8(uint16_t port, uint8_t value) { BoardModel::Active().Out8(port, value); }
void ModelCpuid(uint32_t leaf, uint32_t registers[4]) { BoardModel::Active().Cpuid(leaf, registers); }

constexpr BOARD_IO kModelIo = {ModelRead8, ModelRead16, ModelRead32, ModelWrite8, ModelIn8, ModelOut8, ModelCpuid};

// A stand-in for a board that no test has set up.
uint8_t NoRead8(uint64_t) {
  ADD_FAILURE() << "board access without a board model";
  return 0xFF;
}
uint16_t NoRead16(uint64_t) {
  ADD_FAILURE() << "board access without a board model";
  return 0xFFFF;
}
uint32_t NoRead32(uint64_t) {
  ADD_FAILURE() << "board access without a board model";
  return 0xFFFFFFFF;
}
void NoWrite8(uint64_t, uint8_t) { ADD_FAILURE() << "board access without a board model"; }
uint8_t NoIn8(uint16_t) {
  ADD_FAILURE() << "board access without a board model";
  return 0xFF;
}
void NoOut8(uint16_t, uint8_t) { ADD_FAILURE() << "board access without a board model"; }
void NoCpuid(uint32_t, uint32_t registers[4]) {
  ADD_FAILURE() << "board access without a board model";
  registers[0] = registers[1] = registers[2] = registers[3] = 0;
}
// Each entry fails the current test and then answers as absent hardware: reads give all ones of
// their width, CPUID gives four zeroes, and writes are dropped.
constexpr BOARD_IO kNoBoardIo = {NoRead8, NoRead16, NoRead32, NoWrite8, NoIn8, NoOut8, NoCpuid};

}  // namespace

// The host's instance of the modules' hardware seam.
const BOARD_IO* BoardIo() { return gActiveBoard != nullptr ? &kModelIo : &kNoBoardIo; }

// Models chain through mPrevious, and the newest is the active one; they must end in the reverse
// order of their construction, as scoped objects do, or gActiveBoard is left naming an ended
// model.
BoardModel::BoardModel() : mPrevious(gActiveBoard) { gActiveBoard = this; }

BoardModel::~BoardModel() { gActiveBoard = mPrevious; }

BoardModel& BoardModel::Active() { return *gActiveBoard; }

const BOARD_IO* BoardModel::Io() const { return &kModelIo; }

void BoardModel::AddPciFunction(uint32_t bus, uint32_t device, uint32_t function, uint16_t vendorId,
                                uint16_t deviceId) {
  // operator[] creates the space or reuses it, and fill(0) clears any earlier setup of the same
  // function before the ids go in little-endian: vendor id at bytes 0-1, device id at bytes 2-3.
  auto& space = mConfig[ConfigKey(bus, device, function)];
  space.fill(0);
  space[0] = static_cast<uint8_t>(vendorId);
  space[1] = static_cast<uint8_t>(vendorId >> 8);
  space[2] = static_cast<uint8_t>(deviceId);
  space[3] = static_cast<uint8_t>(deviceId >> 8);
}

void BoardModel::SetPciConfig8(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg, uint8_t value) {
  // Only a function added by AddPciFunction can be changed; a missing one fails the test and
  // returns before any write, and at() throws std::out_of_range for a register past 4095.
  auto found = mConfig.find(ConfigKey(bus, device, function));
  ASSERT_NE(found, mConfig.end()) << "no PCI function " << bus << ":" << device << "." << function;
  found->second.at(reg) = value;
}

void BoardModel::SetPrivateRegister(uint8_t portId, uint32_t offset, uint32_t value) {
  // The address is kPrivateBase plus portId times 0x10000 plus offset, the key Read looks up: port
  // 0x12, offset 0x34 gives 0xFD120034.
  mPrivateRegisters[kPrivateBase + (static_cast<uint64_t>(portId) << 16) + offset] = value;
}

uint8_t& BoardModel::BoardByte(uint64_t address) {
  return mBoardWindow.at(static_cast<size_t>(address - kBoardWindowBase));
}

uint64_t BoardModel::Read(uint64_t address, uint32_t width) {
  // All ones of the access width: 1 gives 0xFF, 2 gives 0xFFFF, 4 gives 0xFFFFFFFF; width 8 is
  // taken apart because shifting by 64 bits is undefined.
  const uint64_t allOnes = width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
  if (address >= kConfigBase && address < kConfigEnd) {
    const uint64_t offset = address - kConfigBase;
    const auto key = static_cast<uint32_t>(offset >> 12);
    const auto reg = static_cast<uint32_t>(offset & 0xFFF);
    EXPECT_EQ(reg % width, 0u) << "unaligned configuration read at " << std::hex << address;
    auto found = mConfig.find(key);
    // An absent function, or an access running past the 4096-byte space, reads as all ones.
    if (found == mConfig.end() || reg + width > 4096) {
      return allOnes;
    }
    uint64_t value = 0;
    // Assembles little-endian from the highest byte down: bytes 0x34, 0x12 at reg 0 with width 2
    // give 0x1234.
    for (uint32_t index = width; index > 0; index--) {
      value = (value << 8) | found->second[reg + index - 1];
    }
    return value;
  }
  if (address >= kPrivateBase && address < kPrivateEnd) {
    EXPECT_EQ(width, 4u) << "private registers are read as u32";
    auto found = mPrivateRegisters.find(address);
    if (found == mPrivateRegisters.end()) {
      ADD_FAILURE() << "read of an unmodelled private register at " << std::hex << address;
      return allOnes;
    }
    return found->second;
  }
  if (address >= kBoardWindowBase && address < kBoardWindowBase + mBoardWindow.size()) {
    EXPECT_EQ(width, 1u) << "the board controller window takes byte accesses";
    return mBoardWindow[static_cast<size_t>(address - kBoardWindowBase)];
  }
  ADD_FAILURE() << "read of unmodelled memory at " << std::hex << address;
  return allOnes;
}

void BoardModel::Write8(uint64_t address, uint8_t value) {
  // Every write is logged before the range check, so MmioWrites also holds the writes that failed
  // the test.
  mMmioWrites.emplace_back(address, value);
  if (address >= kBoardWindowBase && address < kBoardWindowBase + mBoardWindow.size()) {
    mBoardWindow[static_cast<size_t>(address - kBoardWindowBase)] = value;
    return;
  }
  ADD_FAILURE() << "write of unmodelled memory at " << std::hex << address;
}

uint8_t BoardModel::In8(uint16_t port) {
  if (port == 0x71) {
    return mCmos[mCmosIndex];
  }
  ADD_FAILURE() << "read of unmodelled port " << std::hex << port;
  return 0xFF;
}

// An index write to 0x70 keeps 7 bits, which also holds mCmosIndex below 128, the size of mCmos; a
// data write to 0x71 stores at that index.
void BoardModel::Out8(uint16_t port, uint8_t value) {
  if (port == 0x70) {
    // Bit 7 of the index masks NMIs.
    mCmosIndex = value & 0x7F;
  } else if (port == 0x71) {
    mCmos[mCmosIndex] = value;
  } else {
    ADD_FAILURE() << "write of unmodelled port " << std::hex << port;
  }
}

void BoardModel::Cpuid(uint32_t leaf, uint32_t registers[4]) {
  auto found = mCpuid.find(leaf);
  if (found == mCpuid.end()) {
    ADD_FAILURE() << "CPUID leaf " << std::hex << leaf << " not modelled";
    registers[0] = registers[1] = registers[2] = registers[3] = 0;
    return;
  }
  for (int index = 0; index < 4; index++) {
    registers[index] = found->second[static_cast<size_t>(index)];
  }
}
