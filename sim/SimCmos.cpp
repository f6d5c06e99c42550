/*
 * Models the CMOS index and data port pair over a byte array that is loaded from cmos.bin under
 * the run's root and rewritten whole to that file after each data write. SimCmosOpen clears the
 * state first and then copies as much of the file as fits. Both port handlers claim only one-byte
 * accesses to the two ports and return false otherwise, so the caller tries other devices.
 */
#include "SimCmos.h"

#include <string.h>

#include "SimMachine.h"
#include "SimStorage.h"

namespace {

constexpr u8 kNmiMaskBit = 0x80;

constinit u8 mCmos[kSimCmosSize] = {};
constinit u8 mIndex = 0;
constinit std::string mPath;

}  // namespace

void SimCmosOpen(const std::string& root) {
  SimCmosClose();
  mPath = root + "/cmos.bin";
  if (const auto bytes = SimReadFileBytes(mPath)) {
    memcpy(mCmos, bytes->data(), bytes->size() < kSimCmosSize ? bytes->size() : kSimCmosSize);
  }
}

void SimCmosClose() {
  memset(mCmos, 0, sizeof mCmos);
  mIndex = 0;
  mPath.clear();
}

bool SimCmosOut(u16 port, u32 width, u32 value) {
  if (width != 1 || (port != kSimCmosIndexPort && port != kSimCmosDataPort)) {
    return false;
  }
  const u8 byte = static_cast<u8>(value);
  if (port == kSimCmosIndexPort) {
    // Dropping the NMI mask bit keeps the index at 0x7F or below, so writing 0x8E selects byte
    // 0x0E.
    mIndex = byte & static_cast<u8>(~kNmiMaskBit);
    return true;
  }
  mCmos[mIndex] = byte;
  // The file follows every write, so a run cut short keeps what it wrote.
  const int error = SimWriteFileBytes(mPath, mCmos, sizeof mCmos, 0, false);
  if (error != 0) {
    SimCannotRecord("cmos.bin", error);
  }
  SimTrace("cmos write 0x%02x = 0x%02x", mIndex, byte);
  return true;
}

bool SimCmosIn(u16 port, u32 width, u32* value) {
  if (width != 1 || (port != kSimCmosIndexPort && port != kSimCmosDataPort)) {
    return false;
  }
  // The index register reads back nothing useful on the chipsets modelled.
  *value = port == kSimCmosDataPort ? mCmos[mIndex] : 0xFF;
  if (port == kSimCmosDataPort) {
    SimTrace("cmos read 0x%02x = 0x%02x", mIndex, mCmos[mIndex]);
  }
  return true;
}
