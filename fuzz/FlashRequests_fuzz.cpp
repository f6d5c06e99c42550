// The SMI flash requests against a firmware that answers from the input: the
// block requests (SMI 0x21 to 0x23 read, erase and write, and the verify),
// their retry flavour, the enable and disable, and the fault-tolerant
// control (SMI 0x28).
//
// Input: a byte choosing the size of the SMI data buffer the platform grants
// (8 KiB to 68 KiB), the u16 block unit, then operations: an operation byte,
// a u32 flash address, a u32 length (up to 72 KiB, for the retry flavour
// eight units up to 144 KiB) and a byte the data is made from; the
// fault-tolerant control takes a u32 sub-function instead. Every SMI the
// firmware sees takes its answer from the input where the operations leave
// off: a status byte and a byte saying what else it does (bit 0: fills the
// data window from the next byte; bit 1: overwrites the request head with
// the next 17 bytes; bit 2 with 0x28: writes the next 6 bytes as its
// answer).
//
// The firmware sees the request the program means (address, length, the
// preset status, the data of a write); a request that does not fit the
// buffer is not sent; a block request succeeds exactly when the firmware
// answers done, a read hands out the firmware's bytes only then and leaves
// the caller's buffer alone otherwise; a verify succeeds only on the same
// bytes; the retry flavour sends each unit at most five times; the
// fault-tolerant answer stays what the firmware said until the next one,
// whatever later requests do to the buffer; a granted enable is handed back
// exactly once.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "FakeFirmware.h"
#include "FlashIfc.h"
#include "FuzzSupport.h"
#include "KivStatus.h"
#include "SmiBuffer.h"

namespace {

constexpr u32 kMaxOperations = 16;
constexpr u32 kLengthLimit = 0x12000;
constexpr u32 kMaxUnits = 8;
constexpr u8 kCanary = 0xC3;

enum Operation : u8 {
  kEraseBlock,
  kWriteBlock,
  kReadBlock,
  kVerifyBlock,
  kEraseRetry,
  kWriteRetry,
  kReadRetry,
  kVerifyRetry,
  kFaultTolerant,
  kEnable,
  kDisable,
  kOperations,
};

// What the firmware saw of one request, and what it answered.
struct Seen {
  u8 Value;
  FlashBlockRequest Head;
  std::vector<u8> Window;  // the data window as the firmware found it
  std::vector<u8> Answer;  // the data window as the firmware left it
  u8 Status;               // the status byte as the firmware left it
};

FuzzInput* mInput = nullptr;
std::vector<Seen> mSeen;

u32 WindowLength(u32 length, u32 size) {
  const u32 room = size - kFlashRequestDataOffset;
  return length < room ? length : room;
}

void ServeSmi(u8 value, u8* buffer, u32 size) {
  Seen seen = {};
  seen.Value = value;
  memcpy(&seen.Head, buffer, sizeof seen.Head);
  const u32 window = WindowLength(seen.Head.Length, size);
  seen.Window.assign(buffer + kFlashRequestDataOffset, buffer + kFlashRequestDataOffset + window);

  const u8 status = mInput->Byte();
  const u8 what = mInput->Byte();
  if (value == SMI_FAULT_TOLERANT) {
    if ((what & 4) != 0) {
      const std::span<const u8> answer = mInput->Bytes(sizeof(FaultTolerantRequest));
      memcpy(buffer, answer.data(), answer.size());
    }
  } else {
    buffer[offsetof(FlashBlockRequest, Status)] = status;
  }
  if ((what & 1) != 0) {
    const u8 fill = mInput->Byte();
    for (u32 i = 0; i < window; i++) {
      buffer[kFlashRequestDataOffset + i] = static_cast<u8>(fill + i * 7);
    }
  }
  seen.Answer.assign(buffer + kFlashRequestDataOffset, buffer + kFlashRequestDataOffset + window);
  if ((what & 2) != 0 && value != SMI_FAULT_TOLERANT) {
    const std::span<const u8> head = mInput->Bytes(sizeof(FlashBlockRequest));
    memcpy(buffer, head.data(), head.size());
  }
  seen.Status = buffer[offsetof(FlashBlockRequest, Status)];
  mSeen.push_back(std::move(seen));
}

bool Fits(u32 length) { return length <= SmiBufferSize - kFlashRequestDataOffset; }

// A caller's buffer of exactly the length, so that a step past it is seen.
struct Data {
  explicit Data(u32 length, u8 fill) : Bytes(static_cast<u8*>(malloc(length == 0 ? 1 : length))), Length(length) {
    memset(Bytes, fill, length);
    if (length != 0) Bytes[length - 1] = static_cast<u8>(~fill);  // the last byte counts too
  }
  ~Data() { free(Bytes); }
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;
  bool Holds(const u8* bytes, u32 length) const {
    return length == Length && (length == 0 || memcmp(Bytes, bytes, length) == 0);
  }
  bool HoldsOnly(u8 value) const {
    for (u32 i = 0; i < Length; i++) {
      if (Bytes[i] != value) return false;
    }
    return true;
  }
  u8* Bytes;
  u32 Length;
};

void CheckHead(const Seen& seen, u8 value, u32 address, u32 length, u8 preset, bool dataAddress) {
  Check(seen.Value == value && seen.Head.FlashAddress == address && seen.Head.Length == length &&
        seen.Head.Status == preset);
  Check(!dataAddress || seen.Head.DataAddress == kFakeBufferPhysical + kFlashRequestDataOffset);
}

void BlockRequest(Operation op, u32 address, u32 length, u8 fill) {
  Data data(length, fill);
  const std::vector<u8> before(data.Bytes, data.Bytes + length);
  if (op == kReadBlock) {
    memset(data.Bytes, kCanary, length);
  }
  const size_t first = mSeen.size();
  int result = 0;
  int failure = 0;
  u8 value = SMI_FLASH_READ;
  switch (op) {
    case kEraseBlock:
      result = EraseFlashBlock(address, length, nullptr);
      failure = KIV_ERR_FLASH_ERASE;
      value = SMI_FLASH_ERASE;
      break;
    case kWriteBlock:
      result = WriteFlashBlock(address, length, data.Bytes, nullptr);
      failure = KIV_ERR_FLASH_WRITE;
      value = SMI_FLASH_WRITE;
      break;
    case kReadBlock:
      result = ReadFlashBlock(address, length, data.Bytes, nullptr);
      failure = KIV_ERR_FLASH_READ;
      break;
    default:
      result = VerifyFlashBlock(address, length, data.Bytes, nullptr);
      failure = KIV_ERR_FLASH_VERIFY;
      break;
  }
  const bool sent = op == kEraseBlock || Fits(length);
  Check(mSeen.size() == first + (sent ? 1 : 0));
  if (!sent) {
    Check(result == failure);
    return;
  }
  const Seen& seen = mSeen.back();
  CheckHead(seen, value, address, length, kFlashStatusBlockPending, op != kEraseBlock);
  if (op == kWriteBlock) {
    Check(seen.Window == before);  // the firmware gets the data to write
  }
  bool done = seen.Status == 0;
  if (op == kVerifyBlock) {
    done = done && seen.Answer == before;
  }
  Check(result == (done ? KIV_SUCCESS : failure));
  if (op == kReadBlock) {
    // The firmware's bytes when it answered done, else nothing at all.
    Check(done ? data.Holds(seen.Answer.data(), static_cast<u32>(seen.Answer.size())) : data.HoldsOnly(kCanary));
  }
  if (op != kReadBlock) {
    Check(data.Holds(before.data(), length));  // only a read writes through the caller's data
  }
}

void RetryRequest(Operation op, u32 address, u32 length, u8 fill) {
  Data data(length, fill);
  const std::vector<u8> before(data.Bytes, data.Bytes + length);
  const size_t first = mSeen.size();
  bool result = false;
  u8 value = SMI_FLASH_READ;
  u8 preset = kFlashStatusUnprocessed;
  switch (op) {
    case kEraseRetry:
      result = EraseFlashWithRetry(address, length, nullptr) == KIV_SUCCESS;
      value = SMI_FLASH_ERASE;
      break;
    case kWriteRetry:
      result = WriteFlashWithRetry(address, length, data.Bytes, nullptr) == KIV_SUCCESS;
      value = SMI_FLASH_WRITE;
      break;
    case kReadRetry:
      result = ReadFlashWithRetry(address, length, data.Bytes, nullptr) == KIV_SUCCESS;
      break;
    default:
      result = VerifyFlashWithRetry(address, length, data.Bytes, nullptr) == KIV_SUCCESS;
      // Preset as unprocessed, as the read is: an unanswered verify is no
      // pass.
      preset = 0xFF;
      break;
  }
  // The units the firmware saw: the erase sends the range as one, the others
  // cut it by the block unit; a unit goes again only while unprocessed.
  u32 covered = 0;
  u32 attempts = 0;
  for (size_t i = first; i < mSeen.size(); i++) {
    const Seen& seen = mSeen[i];
    const u32 unit =
        op == kEraseRetry ? length : (length - covered < gFlashBlockUnit ? length - covered : gFlashBlockUnit);
    CheckHead(seen, value, address + covered, unit, preset, op != kEraseRetry);
    Check(++attempts <= kFlashRequestAttempts);
    if (op == kWriteRetry) {
      Check(seen.Window.size() == unit && memcmp(seen.Window.data(), &before[covered], unit) == 0);
    }
    if (op == kVerifyRetry) {
      // The whole buffer is cleared for a verify's read.
      Check(std::all_of(seen.Window.begin(), seen.Window.end(), [](u8 b) { return b == 0; }));
    }
    if (seen.Status == kFlashStatusUnprocessed) {
      continue;
    }
    if (seen.Status == kFlashStatusFailed) {
      Check(!result && i + 1 == mSeen.size());  // a failure ends the request
      break;
    }
    if (op == kReadRetry) {
      Check(memcmp(data.Bytes + covered, seen.Answer.data(), unit) == 0);
    }
    if (op == kVerifyRetry && memcmp(seen.Answer.data(), &before[covered], unit) != 0) {
      Check(!result && i + 1 == mSeen.size());
    }
    covered += unit;
    attempts = 0;
  }
  if (result) {
    Check(covered == length);
  }
  if (op != kReadRetry) {
    Check(data.Holds(before.data(), length));
  }
}

void FaultTolerant(u32 function) {
  const size_t first = mSeen.size();
  FaultTolerantControl(function);
  Check(mSeen.size() == first + 1 && mSeen.back().Value == SMI_FAULT_TOLERANT);
  Check(static_cast<u32>(mSeen.back().Head.DataAddress) == function);  // the sub-function leads the buffer
  FaultTolerantRequest answer;
  memcpy(&answer, FirmwareBuffer(), sizeof answer);
  const int progress = answer.Function == FT_ANSWER_RUNNING ? answer.Progress : -1;
  const int blockType = answer.Function == FT_ANSWER_REFLASH ? answer.BlockType : 0;
  Check(GetFaultTolerantProgress() == progress && GetFaultTolerantBlockType() == blockType);
  // Another request reuses the buffer; the answer stays.
  (void)EraseFlashBlock(0, 0, nullptr);
  Check(GetFaultTolerantProgress() == progress && GetFaultTolerantBlockType() == blockType);
}

void Enable() {
  const bool wasEnabled = IsFlashEnabled();
  const size_t first = mSeen.size();
  const int status = EnableFlash();
  if (wasEnabled) {
    Check(status == KIV_SUCCESS && mSeen.size() == first);  // held already: no second grant
  } else {
    Check(mSeen.size() == first + 1 && mSeen.back().Value == SMI_FLASH_ENABLE);
    const u8 answer = mSeen.back().Status;
    const int refused = answer == 1   ? KIV_ERR_WRITE_PROTECTED
                        : answer == 2 ? KIV_ERR_POWER_CORD
                        : answer == 3 ? KIV_ERR_PLATFORM_CONDITION
                                      : KIV_SUCCESS;
    Check(status == refused && IsFlashEnabled() == (refused == KIV_SUCCESS));
  }
}

void Disable() {
  const bool wasEnabled = IsFlashEnabled();
  const size_t first = mSeen.size();
  Check(DisableFlash() == KIV_SUCCESS && !IsFlashEnabled());
  Check(mSeen.size() == first + (wasEnabled ? 1 : 0));
  Check(!wasEnabled || mSeen.back().Value == SMI_FLASH_DISABLE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  mInput = &input;
  mSeen.clear();
  StartServedRun(&input, ServeSmi);
  gFlashBlockUnit = 1 + input.U16();
  gRomSize = 0x1000000;

  for (u32 i = 0; i < kMaxOperations && !input.Empty(); i++) {
    const Operation op = static_cast<Operation>(input.Byte() % kOperations);
    if (op == kFaultTolerant) {
      FaultTolerant(input.U32());
      continue;
    }
    if (op == kEnable || op == kDisable) {
      op == kEnable ? Enable() : Disable();
      continue;
    }
    const u32 address = input.U32();
    const u32 length = input.U32();
    const u8 fill = input.Byte();
    if (op <= kVerifyBlock) {
      BlockRequest(op, address, length % kLengthLimit, fill);
    } else {
      // A few units, however small the unit (a unit is an SMI), and no more
      // than a few windows, however large.
      RetryRequest(op, address, length % (std::min(kMaxUnits * gFlashBlockUnit, 2 * kLengthLimit) + 1), fill);
    }
  }
  Disable();

  mInput = nullptr;
  EndFuzzRun();
  ReleaseFirmwareBuffer();
  InstallOsServices(nullptr);
  return 0;
}
