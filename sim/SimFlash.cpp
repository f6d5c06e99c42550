#include "SimFlash.h"

#include <stdint.h>
#include <string.h>

#include <optional>

#include "ByteReader.h"
#include "FlashRecords.h"
#include "SimFlashFile.h"
#include "SimMachine.h"
#include "SimStorage.h"

namespace {

using Answer = std::optional<std::vector<u8>>;

constinit SimFlashSettings mSettings;
constinit u64 mFlashSize = 0;
// Where the block requests' address 0 lies in flash.bin.
constinit u64 mBiosRegionBase = 0;
constinit bool mFlashWritable = false;
constinit bool mEnabled = false;
constinit Answer mRomInfo;
constinit Answer mRomInfoEx;

// The flash's bytes in memory, read from flash.bin at the first request that
// needs them (SimFlashFile.h); null before.
constinit u8* mFlash = nullptr;
// One bit per piece of the flash changed in memory and not yet in the file.
constexpr u64 kDirtyPiece = 64 * 1024;
constinit std::vector<u64> mDirty;

// A started backup reports its progress over this many polls, then that it
// is finished; a poll without a start finds it finished.
constexpr u8 kBackupFinished = 255;
constinit u32 mBackupPolls = 0;
constinit bool mBackupStarted = false;

void ReleaseFlashMemory() {
  SimFlashFileRelease();
  mFlash = nullptr;
  mDirty.clear();
}

// Reads flash.bin into memory, once. False when it cannot be read whole.
bool LoadFlash() {
  if (mFlash != nullptr) {
    return true;
  }
  u8* const flash = SimFlashFileLoad();
  if (flash == nullptr) {
    return false;
  }
  // The flash is held in memory, so its piece count fits the address space.
  mDirty.assign(static_cast<size_t>((mFlashSize + kDirtyPiece * 64 - 1) / (kDirtyPiece * 64)), 0);
  mFlash = flash;
  return true;
}

// Noted before the bytes change, so a write-back from a signal handler in
// between takes the piece too.
void MarkChanged(u64 address, u64 length) {
  for (u64 piece = address / kDirtyPiece; piece <= (address + length - 1) / kDirtyPiece; piece++) {
    mDirty[static_cast<size_t>(piece / 64)] |= u64{1} << (piece % 64);
  }
}

// The bytes the block requests address.
u64 RomBytes() { return mBiosRegionBase <= mFlashSize ? mFlashSize - mBiosRegionBase : 0; }

bool IsChanged(u64 piece) { return (mDirty[static_cast<size_t>(piece / 64)] >> (piece % 64) & 1) != 0; }

void ClearChanged(u64 first, u64 end) {
  for (u64 piece = first; piece < end; piece++) {
    mDirty[static_cast<size_t>(piece / 64)] &= ~(u64{1} << (piece % 64));
  }
}

// A change a request made, marked and in memory: where the machine writes
// through, it goes to flash.bin now, before the request is answered (a
// program killed then leaves the erases and writes done so far, as a real
// part keeps them). What the pieces it touches held before went there with
// their own requests, so none of them is left to write back.
void KeepChange(u64 offset, u64 length) {
  if (!SimMachineWritesThrough() || length == 0) {
    return;
  }
  const int error = SimFlashFileWrite(mFlash + offset, length, offset);
  if (error != 0) {
    SimCannotRecord("flash.bin", error);
  }
  ClearChanged(offset / kDirtyPiece, (offset + length - 1) / kDirtyPiece + 1);
}

// NOR programming: new = old AND data, eight bytes at a time.
void ProgramBits(u8* flash, const u8* data, size_t size) {
  size_t i = 0;
  for (; i + sizeof(u64) <= size; i += sizeof(u64)) {
    u64 word;
    u64 mask;
    memcpy(&word, flash + i, sizeof word);
    memcpy(&mask, data + i, sizeof mask);
    word &= mask;
    memcpy(flash + i, &word, sizeof word);
  }
  for (; i < size; i++) {
    flash[i] &= data[i];
  }
}

enum class BlockOperation { Read, Erase, Write };

struct BlockOperationInfo {
  const char* Name;
  bool ChangesFlash;  // refused while the flash is not enabled, or protected
  bool UsesData;      // DataAddress names the data in physical memory
};

constexpr BlockOperationInfo kBlockOperations[] = {
    {"read", false, true},
    {"erase", true, false},
    {"write", true, true},
};

bool Overlaps(const SimFlashRange& range, u64 address, u64 length) {
  return address < range.Address + range.Length && range.Address < address + length;
}

bool IsProtected(u64 address, u64 length) {
  for (const SimFlashRange& range : mSettings.Protected) {
    if (Overlaps(range, address, length)) {
      return true;
    }
  }
  return false;
}

// Carries out a request whose ranges have been checked. False when the host
// fails to move the bytes: flash.bin cannot be read or written, or memory
// cannot be mapped.
bool Carry(BlockOperation operation, u64 dataAddress, u64 flashAddress, u32 length) {
  if ((operation != BlockOperation::Read && !mFlashWritable) || !LoadFlash()) {
    return false;
  }
  const u64 offset = mBiosRegionBase + flashAddress;
  u8* const flash = mFlash + offset;
  if (operation != BlockOperation::Read) {
    MarkChanged(offset, length);
  }
  bool carried = true;
  if (operation == BlockOperation::Erase) {
    memset(flash, 0xFF, length);
  }
  for (u32 done = 0; operation != BlockOperation::Erase && done < length;) {
    const std::span<u8> data = SimPhysicalPiece(dataAddress + done, length - done);
    if (data.empty()) {
      carried = false;
      break;
    }
    if (operation == BlockOperation::Read) {
      memcpy(data.data(), flash + done, data.size());
    } else {
      ProgramBits(flash + done, data.data(), data.size());
    }
    done += static_cast<u32>(data.size());
  }
  // A write cut short keeps what it programmed, as a part does.
  if (operation != BlockOperation::Read) {
    KeepChange(offset, length);
  }
  return carried;
}

void ServeBlockRequest(SimSmi& smi, BlockOperation operation) {
  const BlockOperationInfo& info = kBlockOperations[static_cast<int>(operation)];
  const u64 at = smi.Frame->Ebx;
  FlashBlockRequest request;
  if (!SimReadPhysical(at, &request, sizeof request)) {
    SimTrace("flash %s: request outside memory, unanswered", info.Name);
    return;
  }
  const u64 dataAddress = request.DataAddress;
  const u32 flashAddress = request.FlashAddress;
  const u32 length = request.Length;
  const char* outcome = "done";
  u8 status = kFlashStatusFailed;
  if (smi.Fault == SimFault::Unprocessed) {
    outcome = "unprocessed";
    status = kFlashStatusUnprocessed;
  } else if (smi.Fault == SimFault::Failed) {
    outcome = "failed";
  } else if (length == 0) {
    outcome = "failed (bad length)";
  } else if (flashAddress + static_cast<u64>(length) > RomBytes() ||
             (info.UsesData && !SimInPhysicalMemory(dataAddress, length))) {
    outcome = "failed (out of range)";
  } else if (info.ChangesFlash && !mEnabled) {
    outcome = "failed (not enabled)";
  } else if (info.ChangesFlash && IsProtected(flashAddress, length)) {
    outcome = "failed (protected)";
  } else if (!Carry(operation, dataAddress, flashAddress, length)) {
    outcome = "failed (host I/O)";
  } else {
    status = 0;
  }
  SimWritePhysical(at + offsetof(FlashBlockRequest, Status), &status, 1);
  SimTrace("flash %s 0x%x+0x%x: %s", info.Name, flashAddress, length, outcome);
}

}  // namespace

void SimFlashOpen(const std::string& root, const SimFlashSettings& settings) {
  SimFlashClose();
  SimFlashFileOpen(root + "/flash.bin", &mFlashSize, &mFlashWritable);
  mRomInfo = SimReadFileBytes(root + "/rom-info.bin");
  mRomInfoEx = SimReadFileBytes(root + "/rom-info-ex.bin");
  mSettings = settings;
}

const char* SimFlashReplace(const u8* bytes, u64 length) {
  if (length != RomBytes()) {
    return "payload is not the flash's size";
  }
  return SimFlashReplaceRegion(mBiosRegionBase, bytes, length) ? nullptr : "flash.bin cannot be written";
}

void SimFlashClose() {
  SimFlashWriteBack();
  ReleaseFlashMemory();
  SimFlashFileClose();
  mFlashSize = 0;
  mBiosRegionBase = 0;
  mFlashWritable = false;
  mEnabled = false;
  mRomInfo.reset();
  mRomInfoEx.reset();
  mSettings = SimFlashSettings{};
  mBackupPolls = 0;
  mBackupStarted = false;
}

// Only async-signal-safe calls, no allocation: it may run in a signal
// handler. Runs of changed pieces go out in one write each.
void SimFlashWriteBack() {
  if (mFlash == nullptr) {
    return;
  }
  const u64 pieces = (mFlashSize + kDirtyPiece - 1) / kDirtyPiece;
  for (u64 first = 0; first < pieces; first++) {
    if (!IsChanged(first)) {
      continue;
    }
    u64 end = first + 1;
    while (end < pieces && IsChanged(end)) {
      end++;
    }
    const u64 from = first * kDirtyPiece;
    const u64 to = end * kDirtyPiece < mFlashSize ? end * kDirtyPiece : mFlashSize;
    const int error = SimFlashFileWrite(mFlash + from, to - from, from);
    if (error != 0) {
      SimCannotRecord("flash.bin", error);
    }
    ClearChanged(first, end);
    first = end;
  }
}

void SimFlashUseBiosRegion(u64 base) { mBiosRegionBase = base; }

bool SimFlashReplaceRegion(u64 offset, const u8* data, u64 length) {
  if (offset > mFlashSize || length > mFlashSize - offset || !mFlashWritable || !LoadFlash()) {
    return false;
  }
  if (length != 0) {
    MarkChanged(offset, length);
    memcpy(mFlash + offset, data, static_cast<size_t>(length));
    KeepChange(offset, length);
  }
  return true;
}

SimFirmwareWrite SimFlashWriteByFirmware(u64 address, const u8* data, u64 length) {
  if (!mEnabled) {
    return SimFirmwareWrite::NotEnabled;
  }
  if (address > RomBytes() || length > RomBytes() - address) {
    return SimFirmwareWrite::OutOfRange;
  }
  return SimFlashReplaceRegion(mBiosRegionBase + address, data, length) ? SimFirmwareWrite::Written
                                                                        : SimFirmwareWrite::HostIo;
}

bool SimFlashReadRegion(u64 offset, u8* data, u64 length) {
  if (offset > mFlashSize || length > mFlashSize - offset || !LoadFlash()) {
    return false;
  }
  if (length != 0) {
    memcpy(data, mFlash + offset, static_cast<size_t>(length));
  }
  return true;
}

bool SimFlashReadBios(std::vector<u8>* bytes) {
  if (!LoadFlash()) {
    return false;
  }
  bytes->assign(mFlash + mBiosRegionBase, mFlash + mBiosRegionBase + RomBytes());
  return true;
}

std::vector<BlockInfo> SimFlashBlockRows() {
  const bool extended = mRomInfo && mRomInfoEx && mRomInfo->size() >= sizeof(ROMInfo) &&
                        (*mRomInfo)[offsetof(ROMInfo, Version)] == kRomInfoExtendedVersion;
  const Answer& answer = extended ? mRomInfoEx : mRomInfo;
  std::vector<BlockInfo> rows;
  if (!answer) {
    return rows;
  }
  const ByteReader reader(answer->data(), answer->size());
  ROMInfo head;
  if (!reader.Read(0, &head)) {
    return rows;
  }
  const u64 first = extended                                    ? sizeof(RomInfoEX)
                    : head.Version <= kRomInfoLastLegacyVersion ? kRomInfoLegacyRowsOffset
                                                                : kRomInfoRowsOffset;
  BlockInfo row;
  for (u32 i = 0; i < head.TotalBlocks && reader.Read(first + u64{i} * sizeof row, &row); i++) {
    rows.push_back(row);
  }
  return rows;
}

void SimServeFlashEnable(SimSmi& smi) {
  const u8 status = smi.Fault == SimFault::Failed ? kFlashStatusFailed : mSettings.EnableRefusal;
  if (!SimWritePhysical(u64{smi.Frame->Ebx} + offsetof(FlashBlockRequest, Status), &status, 1)) {
    SimTrace("flash enable: request outside memory, unanswered");
  } else if (smi.Fault == SimFault::Failed) {
    SimTrace("flash enable: failed");
  } else if (status != 0) {
    SimTrace("flash enable: refused %u", status);
  } else {
    mEnabled = true;
    SimTrace("flash enable: done");
  }
}

void SimServeFlashDisable(SimSmi&) {
  mEnabled = false;
  SimTrace("flash disable");
}

void SimServeFlashRead(SimSmi& smi) { ServeBlockRequest(smi, BlockOperation::Read); }
void SimServeFlashErase(SimSmi& smi) { ServeBlockRequest(smi, BlockOperation::Erase); }
void SimServeFlashWrite(SimSmi& smi) { ServeBlockRequest(smi, BlockOperation::Write); }

void SimServeRomInfo(SimSmi& smi) {
  const u64 at = smi.Frame->Ebx;
  ROMInfo head;
  if (!SimReadPhysical(at, &head, sizeof head)) {
    SimTrace("rom-info: unanswered");
    return;
  }
  // The first answer of a version-14 firmware leaves Implemented set and
  // names the version; the program asks again on the same buffer.
  const bool second = head.Implemented == 1 && head.Version == kRomInfoExtendedVersion;
  const Answer& answer = second ? mRomInfoEx : mRomInfo;
  if (!answer || !SimWritePhysical(at, answer->data(), answer->size())) {
    SimTrace("rom-info: unanswered");
    return;
  }
  SimTrace("rom-info: %sanswered %zu bytes", second ? "second call, " : "", answer->size());
}

void SimServeFaultTolerant(SimSmi& smi) {
  const u64 at = smi.Frame->Ebx;
  FaultTolerantRequest request;
  if (!SimReadPhysical(at, &request, sizeof request)) {
    SimTrace("fault-tolerant: request outside memory, unanswered");
    return;
  }
  const u32 function = request.Function;
  u32 answer = 0;
  switch (function) {
    case FT_QUERY_SUPPORT:
      answer = mSettings.FaultTolerant ? u32{FT_ANSWER_SUPPORTED} : 0;
      break;
    case FT_START_BACKUP:
      mBackupPolls = 0;
      mBackupStarted = true;
      answer = FT_ANSWER_RUNNING;
      break;
    case FT_POLL_BACKUP:
      if (mBackupStarted &&
          (mSettings.FaultTolerantPolls == kEndlessBackup || mBackupPolls < mSettings.FaultTolerantPolls)) {
        mBackupPolls += mBackupPolls < kEndlessBackup - 1 ? 1 : 0;
        answer = FT_ANSWER_RUNNING;
        request.Progress = static_cast<u8>(
            mSettings.FaultTolerantPolls == kEndlessBackup ? 50u : 100u * mBackupPolls / mSettings.FaultTolerantPolls);
      } else {
        request.Progress = kBackupFinished;
        if (mSettings.FaultTolerantReflash >= 0) {
          answer = FT_ANSWER_REFLASH;
          request.BlockType = static_cast<u8>(mSettings.FaultTolerantReflash);
        }
      }
      break;
    case FT_BLOCKS_DONE:
    case FT_START_DONE:
    case FT_FLASH_DONE:
      break;
    default:
      SimTrace("fault-tolerant %u: unanswered", function);
      return;
  }
  request.Function = answer;
  SimWritePhysical(at, &request, sizeof request);
  SimTrace("fault-tolerant %u: answer %u", function, answer);
}
