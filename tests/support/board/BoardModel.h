// A host model of the board behind the modules' hardware seam (BoardIo):
// the chipset's PCI express configuration window, its private register
// window, the board controller's byte window, RTC CMOS behind ports
// 0x70/0x71 and CPUID. An access anywhere else fails the test. One model is
// the board while it lives.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "BoardIo.h"

class BoardModel {
 public:
  BoardModel();
  ~BoardModel();
  BoardModel(const BoardModel&) = delete;
  BoardModel& operator=(const BoardModel&) = delete;

  // A function with the given vendor and device id; an absent function reads
  // as all ones.
  void AddPciFunction(uint32_t bus, uint32_t device, uint32_t function, uint16_t vendorId, uint16_t deviceId);
  void SetPciConfig8(uint32_t bus, uint32_t device, uint32_t function, uint32_t reg, uint8_t value);
  // A register of the private register window (port id, offset).
  void SetPrivateRegister(uint8_t portId, uint32_t offset, uint32_t value);
  // The board controller's byte window, 0xFE410500 to 0xFE4105FF (0 at
  // first).
  uint8_t& BoardByte(uint64_t address);
  std::array<uint8_t, 128>& Cmos() { return mCmos; }
  void SetCpuid(uint32_t leaf, std::array<uint32_t, 4> registers) { mCpuid[leaf] = registers; }
  // The memory writes in order (address, value).
  const std::vector<std::pair<uint64_t, uint8_t>>& MmioWrites() const { return mMmioWrites; }

  static BoardModel& Active();
  const BOARD_IO* Io() const;

  uint64_t Read(uint64_t address, uint32_t width);
  void Write8(uint64_t address, uint8_t value);
  uint8_t In8(uint16_t port);
  void Out8(uint16_t port, uint8_t value);
  void Cpuid(uint32_t leaf, uint32_t registers[4]);

 private:
  BoardModel* mPrevious;
  std::map<uint32_t, std::array<uint8_t, 4096>> mConfig;  // by bus, device, function
  std::map<uint64_t, uint32_t> mPrivateRegisters;         // by address
  std::array<uint8_t, 256> mBoardWindow{};
  std::array<uint8_t, 128> mCmos{};
  uint8_t mCmosIndex = 0;
  std::map<uint32_t, std::array<uint32_t, 4>> mCpuid;
  std::vector<std::pair<uint64_t, uint8_t>> mMmioWrites;
};
