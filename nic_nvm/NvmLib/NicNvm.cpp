// The controller's NVM through its registers: the hardware semaphore, flash
// erase, write and read, the shadow RAM and its commit.
#include "NicNvm.h"

#include "NicNvmInternal.h"

namespace {

// Poll limits and delays of the controller's interface.
constexpr u32 kSemaphorePolls = 2000;
constexpr u32 kSemaphoreDelayUs = 50;
constexpr u32 kOwnershipAttempts = 200;
constexpr u32 kOwnershipDelayUs = 5000;
// A release keeps trying for about a second: long enough for the device's
// firmware to give the semaphore back, short enough not to hang the boot.
constexpr u64 kReleaseBudgetUs = 1000000;
constexpr u32 kReleaseRetryDelayUs = 1000;
constexpr u32 kShadowPolls = 100000;
constexpr u32 kShadowDelayUs = 5;
constexpr u32 kCommitPolls = 20000;
constexpr u32 kCommitDelayUs = 5;
constexpr u32 kFlashReadyPolls = 1000;
constexpr u32 kFlashReadyDelayUs = 5;
constexpr u32 kFlashIdlePolls = 10000000;
constexpr u32 kFlashIdleDelayUs = 1;
constexpr u32 kEraseChunkBytes = 16 * 1024;
constexpr u32 kEraseChunkDelayUs = 10000;
constexpr u32 kPhyDelayUs = 100;
constexpr u32 kSoftwareCommitWordDelayUs = 1000;
constexpr u32 kPhyReadCommand = 0x08000000;
constexpr u32 kPhyWriteCommand = 0x04000000;
constexpr u32 kCriticalAttribute = 4;  // red on black
constexpr u16 kFlashSizeWord = 0x11;
constexpr u16 kVersionWord = 0x05;
constexpr u16 kBankSignatureWord = 0x12;
constexpr u32 kBankWords = 2048;
constexpr u32 kInvalidSignature = 0x3FFF;

struct PollResult {
  NicStatus Status;  // 0 when the condition was met, else the register's failure
  bool Met;
};

// Reads offset until (value & mask) == expected: up to polls reads, delay
// apart. Met is false when the polls ran out.
PollResult PollRegister(NicHardware* hw, u32 offset, u32 mask, u32 expected, u32 polls, u32 delayUs,
                        u64* stalledUs = nullptr) {
  for (u32 poll = 0; poll < polls; poll++) {
    u32 value = 0;
    NicStatus status = NicReadRegister(hw, offset, &value);
    if (status != kNicSuccess) {
      return {status, false};
    }
    if ((value & mask) == expected) {
      return {kNicSuccess, true};
    }
    NicStall(hw, delayUs);
    if (stalledUs != nullptr) {
      *stalledUs += delayUs;
    }
  }
  return {kNicSuccess, false};
}

// The semaphore taken, counting the time spent waiting for it.
NicStatus TakeHwSemaphore(NicHardware* hw, u64* stalledUs) {
  PollResult free =
      PollRegister(hw, NicReg::kHwSemaphore, NicReg::kSemaphoreTaken, 0, kSemaphorePolls, kSemaphoreDelayUs, stalledUs);
  if (free.Status != kNicSuccess) {
    return free.Status;
  }
  if (!free.Met) {
    return kNicNotReady;
  }
  for (u32 attempt = 0; attempt < kSemaphorePolls; attempt++) {
    u32 value = 0;
    if (NicReadRegister(hw, NicReg::kHwSemaphore, &value) != kNicSuccess ||
        NicWriteRegister(hw, NicReg::kHwSemaphore, value | NicReg::kSemaphoreSoftware) != kNicSuccess ||
        NicReadRegister(hw, NicReg::kHwSemaphore, &value) != kNicSuccess) {
      return kNicDeviceError;
    }
    if ((value & NicReg::kSemaphoreSoftware) != 0) {
      return kNicSuccess;
    }
    NicStall(hw, kSemaphoreDelayUs);
    *stalledUs += kSemaphoreDelayUs;
  }
  return kNicNotReady;
}

// Ownership bit cleared under the semaphore, which is given back on every
// path once taken.
NicStatus ClearOwnershipOnce(NicHardware* hw, u64* stalledUs) {
  if (TakeHwSemaphore(hw, stalledUs) != kNicSuccess) {
    return kNicNotReady;  // worth another attempt
  }
  u32 sync = 0;
  NicStatus access = NicReadRegister(hw, NicReg::kSwFwSync, &sync);
  if (access == kNicSuccess) {
    access = NicWriteRegister(hw, NicReg::kSwFwSync, sync & ~NicReg::kSyncSoftwareOwns);
  }
  NicStatus put = PutHwSemaphore(hw);
  if (access != kNicSuccess) {
    return access;
  }
  return put == kNicSuccess ? kNicSuccess : kNicReleaseFailed;
}

NicStatus IssueFlashCommandChecked(NicHardware* hw, u32 command, u32 address) {
  PollResult ready = PollRegister(hw, NicReg::kFlashCommand, NicReg::kFlashReady, NicReg::kFlashReady, kFlashReadyPolls,
                                  kFlashReadyDelayUs);
  if (ready.Status != kNicSuccess) {
    return ready.Status;
  }
  if (!ready.Met) {
    return kNicNotReady;
  }
  if (NicWriteRegister(hw, NicReg::kFlashCommand, command + address) != kNicSuccess) {
    return kNicDeviceError;
  }
  u32 value = 0;
  if (NicReadRegister(hw, NicReg::kFlashCommand, &value) != kNicSuccess) {
    return kNicDeviceError;
  }
  return (value & NicReg::kFlashAccepted) != 0 ? kNicSuccess : kNicNotReady;
}

// Erases the sectors of [start, end) in chunks, each under its own
// ownership bracket so that the device's firmware is never locked out long.
NicStatus EraseSectors(NicHardware* hw, u32 start, u32 end) {
  for (u32 chunk = start; chunk < end; chunk += kEraseChunkBytes) {
    if (chunk != start) {
      NicStall(hw, kEraseChunkDelayUs);
    }
    u32 chunkEnd = end - chunk < kEraseChunkBytes ? end : chunk + kEraseChunkBytes;
    NicStatus status = WithNvmOwnership(hw, [&]() {
      for (u32 sector = chunk; sector < chunkEnd; sector += kNicSectorSize) {
        NicStatus erased = IssueFlashCommandChecked(hw, kNicFlashErase, sector);
        if (erased == kNicSuccess) {
          erased = WaitFlashIdle(hw);
        }
        if (erased != kNicSuccess) {
          return erased;
        }
      }
      return kNicSuccess;
    });
    if (status != kNicSuccess) {
      return status;
    }
  }
  return kNicSuccess;
}

// The dword of data at offset; a tail shorter than 4 bytes is padded with
// erased bytes, which leave the flash's bits as they are.
u32 DataDword(const u8* data, u32 length, u32 offset) {
  u32 value = 0;
  for (u32 index = 0; index < 4; index++) {
    u32 byte = offset + index < length ? data[offset + index] : 0xFFu;
    value |= byte << (8 * index);
  }
  return value;
}

// One burst of up to 64 dwords at address, data from offset on: its byte
// count, the command, the wait for the flash to take it, then the dwords.
NicStatus WriteBurst(NicHardware* hw, const u8* data, u32 length, u32 offset, u32 dwords, u32 address) {
  if (NicWriteRegister(hw, NicReg::kFlashCount, dwords * 4) != kNicSuccess) {
    return kNicDeviceError;
  }
  NicStatus status = IssueFlashCommandChecked(hw, kNicFlashWrite, address);
  if (status == kNicSuccess) {
    status = WaitFlashIdle(hw);
  }
  if (status != kNicSuccess) {
    return status;
  }
  return WithNvmOwnership(hw, [&]() {
    for (u32 index = 0; index < dwords; index++) {
      if (NicWriteRegister(hw, NicReg::kFlashData, DataDword(data, length, offset + index * 4)) != kNicSuccess) {
        return kNicDeviceError;
      }
      NicStatus idle = WaitFlashIdle(hw);
      if (idle != kNicSuccess) {
        return idle;
      }
    }
    return kNicSuccess;
  });
}

// Write bursts over the whole region; the first failing burst ends it.
NicStatus WriteBursts(NicHardware* hw, const u8* data, u32 length, u32 address) {
  u32 dwords = (length + 3) / 4;
  for (u32 done = 0; done < dwords;) {
    u32 count = dwords - done < kNicBurstDwords ? dwords - done : kNicBurstDwords;
    NicStatus status = WriteBurst(hw, data, length, done * 4, count, address + done * 4);
    if (status != kNicSuccess) {
      return status;
    }
    done += count;
  }
  return kNicSuccess;
}

// The device cannot commit the shadow RAM itself: software copies it to
// flash. The copy goes to the other bank, which is made valid by its own
// signature word, and only then is the old bank's signature cleared (a NOR
// write clears bits without an erase): a power loss at any point leaves one
// valid bank. The caller holds NVM ownership throughout.
NicStatus SoftwareCommit(NicHardware* hw, u32 control) {
  u32 activeBase = (control & NicReg::kControlBank1) != 0 ? kNicSectorSize : 0;
  u32 targetBase = kNicSectorSize - activeBase;
  NicStatus status = IssueFlashCommandChecked(hw, kNicFlashErase, targetBase);
  if (status == kNicSuccess) {
    status = WaitFlashIdle(hw);
  }
  for (u32 word = 0; word < kBankWords && status == kNicSuccess; word++) {
    u16 value = 0;
    status = ReadShadowWord(hw, static_cast<u16>(word), &value);
    if (status == kNicSuccess && NicWriteRegister(hw, NicReg::kFlashCount, 2) != kNicSuccess) {
      status = kNicDeviceError;
    }
    if (status == kNicSuccess) {
      status = IssueFlashCommandChecked(hw, kNicFlashWrite, targetBase + word * 2);
    }
    if (status == kNicSuccess && NicWriteRegister(hw, NicReg::kFlashData, value) != kNicSuccess) {
      status = kNicDeviceError;
    }
    if (status == kNicSuccess) {
      status = WaitFlashIdle(hw);
    }
    NicStall(hw, kSoftwareCommitWordDelayUs);
  }
  if (status != kNicSuccess) {
    return status;
  }
  // Bits 7:6 of the old bank's signature byte cleared: the bank no longer
  // reads as valid. Writing ones leaves every other bit as it is.
  if (NicWriteRegister(hw, NicReg::kFlashCount, 2) != kNicSuccess) {
    return kNicDeviceError;
  }
  status = IssueFlashCommandChecked(hw, kNicFlashWrite, activeBase + kBankSignatureWord * 2);
  if (status == kNicSuccess && NicWriteRegister(hw, NicReg::kFlashData, kInvalidSignature) != kNicSuccess) {
    status = kNicDeviceError;
  }
  if (status == kNicSuccess) {
    status = WaitFlashIdle(hw);
  }
  return status;
}

NicStatus CommitSteps(NicHardware* hw) {
  u32 lock = 0;
  u32 firmware = 0;
  if (NicReadRegister(hw, NicReg::kCommitLock, &lock) != kNicSuccess ||
      NicReadRegister(hw, NicReg::kFirmwareStatus, &firmware) != kNicSuccess) {
    return kNicDeviceError;
  }
  if ((firmware & NicReg::kFirmwareStatusSelfCommit) != 0) {
    NicStatus status = WaitCommitDone(hw);
    if (status != kNicSuccess) {
      return status;
    }
    u32 control = 0;
    if (NicReadRegister(hw, NicReg::kControl, &control) != kNicSuccess ||
        NicWriteRegister(hw, NicReg::kControl, control | NicReg::kControlCommitRequest) != kNicSuccess) {
      return kNicDeviceError;
    }
    return WaitCommitDone(hw);
  }
  if ((lock & NicReg::kCommitLocked) != 0) {
    return kNicNotReady;
  }
  u32 control = 0;
  if (NicReadRegister(hw, NicReg::kControl, &control) != kNicSuccess) {
    return kNicDeviceError;
  }
  return SoftwareCommit(hw, control);
}

}  // namespace

EFI_STATUS NicStatusToEfi(NicStatus status) { return status == kNicSuccess ? EFI_SUCCESS : EFI_ABORTED; }

void NicStall(NicHardware* hw, u32 microseconds) { hw->Services->Stall(hw->Services->Context, microseconds); }

void NicPrint(NicHardware* hw, const char* text) {
  if (hw->Services->Print != nullptr) {
    hw->Services->Print(hw->Services->Context, text);
  }
}

void NicPrintValue(NicHardware* hw, const char* prefix, u32 value, bool hex, const char* suffix) {
  char digits[12];
  u32 base = hex ? 16 : 10;
  u32 count = 0;
  do {
    u32 digit = value % base;
    digits[count++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    value /= base;
  } while (value != 0);
  char text[16];
  for (u32 index = 0; index < count; index++) {
    text[index] = digits[count - 1 - index];
  }
  text[count] = '\0';
  NicPrint(hw, prefix);
  NicPrint(hw, text);
  NicPrint(hw, suffix);
}

NicStatus NicReadRegister(NicHardware* hw, u32 offset, u32* value) {
  EFI_STATUS status = hw->PciIo->Mem.Read(hw->PciIo, EfiPciIoWidthUint32, 0, offset, 1, value);
  return EfiError(status) ? kNicDeviceError : kNicSuccess;
}

NicStatus NicWriteRegister(NicHardware* hw, u32 offset, u32 value) {
  EFI_STATUS status = hw->PciIo->Mem.Write(hw->PciIo, EfiPciIoWidthUint32, 0, offset, 1, &value);
  return EfiError(status) ? kNicDeviceError : kNicSuccess;
}

NicStatus IssuePhyRead(NicHardware* hw) {
  NicStatus status = NicWriteRegister(hw, NicReg::kPhyCommand, kPhyReadCommand);
  NicStall(hw, kPhyDelayUs);
  return status;
}

NicStatus IssuePhyWrite(NicHardware* hw, u16 data) {
  NicStatus status = NicWriteRegister(hw, NicReg::kPhyCommand, kPhyWriteCommand + data);
  NicStall(hw, kPhyDelayUs);
  return status;
}

NicStatus GetHwSemaphore(NicHardware* hw) {
  u64 stalled = 0;
  return TakeHwSemaphore(hw, &stalled);
}

NicStatus PutHwSemaphore(NicHardware* hw) {
  u32 value = 0;
  if (NicReadRegister(hw, NicReg::kHwSemaphore, &value) != kNicSuccess) {
    return kNicDeviceError;
  }
  return NicWriteRegister(hw, NicReg::kHwSemaphore, value & ~(NicReg::kSemaphoreTaken | NicReg::kSemaphoreSoftware));
}

NicStatus AcquireNvmOwnership(NicHardware* hw) {
  for (u32 attempt = 0; attempt < kOwnershipAttempts; attempt++) {
    if (GetHwSemaphore(hw) != kNicSuccess) {
      NicPrint(hw, "Failed to acquire HW semaphore\n");
      return kNicNoOwnership;
    }
    u32 sync = 0;
    NicStatus access = NicReadRegister(hw, NicReg::kSwFwSync, &sync);
    bool owned = (sync & (NicReg::kSyncSoftwareOwns | NicReg::kSyncFirmwareOwns)) != 0;
    if (access == kNicSuccess && !owned) {
      access = NicWriteRegister(hw, NicReg::kSwFwSync, sync | NicReg::kSyncSoftwareOwns);
    }
    NicStatus put = PutHwSemaphore(hw);
    if (put != kNicSuccess) {
      NicPrint(hw, "Failed to release HW semaphore\n");
      return put;
    }
    if (access != kNicSuccess) {
      return access;
    }
    if (!owned) {
      return kNicSuccess;
    }
    NicStall(hw, kOwnershipDelayUs);
  }
  return kNicNoOwnership;
}

NicStatus ReleaseNvmOwnership(NicHardware* hw) {
  u64 stalled = 0;
  while (stalled < kReleaseBudgetUs) {
    NicStatus status = ClearOwnershipOnce(hw, &stalled);
    if (status == kNicSuccess) {
      return kNicSuccess;
    }
    if (status != kNicNotReady) {
      break;
    }
    NicStall(hw, kReleaseRetryDelayUs);
    stalled += kReleaseRetryDelayUs;
  }
  if (hw->Services->ClearConsole != nullptr) {
    hw->Services->ClearConsole(hw->Services->Context);
  }
  if (hw->Services->SetConsoleAttribute != nullptr) {
    hw->Services->SetConsoleAttribute(hw->Services->Context, kCriticalAttribute);
  }
  NicPrint(hw, "CRITICAL ERROR! Failed to release semaphore!\n");
  return kNicReleaseFailed;
}

NicStatus WaitShadowReadDone(NicHardware* hw) {
  PollResult done =
      PollRegister(hw, NicReg::kShadowRead, NicReg::kShadowDone, NicReg::kShadowDone, kShadowPolls, kShadowDelayUs);
  return done.Status != kNicSuccess ? done.Status : done.Met ? kNicSuccess : kNicNotReady;
}

NicStatus ReadShadowWord(NicHardware* hw, u16 index, u16* word) {
  if (index >= kNicShadowWords) {
    return kNicNotReady;
  }
  if (word == nullptr) {
    return kNicInvalidArgument;
  }
  if (NicWriteRegister(hw, NicReg::kShadowRead, index * 4u + 1) != kNicSuccess) {
    return kNicDeviceError;
  }
  NicStatus status = WaitShadowReadDone(hw);
  if (status != kNicSuccess) {
    return status;
  }
  u32 value = 0;
  if (NicReadRegister(hw, NicReg::kShadowRead, &value) != kNicSuccess) {
    return kNicDeviceError;
  }
  *word = static_cast<u16>(value >> 16);
  return kNicSuccess;
}

NicStatus WriteShadowWord(NicHardware* hw, u16 index, const u16* data) {
  if (data == nullptr || index >= kNicShadowWords || index >= hw->NvmInfo.FlashSize / 16) {
    return kNicInvalidArgument;
  }
  if (NicWriteRegister(hw, NicReg::kShadowWrite, (static_cast<u32>(*data) << 16) + index * 4u + 1) != kNicSuccess) {
    return kNicDeviceError;
  }
  PollResult done =
      PollRegister(hw, NicReg::kShadowWrite, NicReg::kShadowDone, NicReg::kShadowDone, kShadowPolls, kShadowDelayUs);
  return done.Status != kNicSuccess ? done.Status : done.Met ? kNicSuccess : kNicNotReady;
}

NicStatus ReadShadowWordOwned(NicHardware* hw, u16 index, u16* word) {
  return WithNvmOwnership(hw, [&]() { return ReadShadowWord(hw, index, word); });
}

NicStatus WriteShadowWordOwned(NicHardware* hw, u16 index, u16 word) {
  return WithNvmOwnership(hw, [&]() { return WriteShadowWord(hw, index, &word); });
}

NicStatus WaitCommitDone(NicHardware* hw) {
  PollResult done = PollRegister(hw, NicReg::kControl, NicReg::kControlCommitDone, NicReg::kControlCommitDone,
                                 kCommitPolls, kCommitDelayUs);
  return done.Status != kNicSuccess ? done.Status : done.Met ? kNicSuccess : kNicNotReady;
}

NicStatus IssueFlashCommand(NicHardware* hw, u32 command, u32 address) {
  if ((command != kNicFlashWrite && command != kNicFlashErase) || (address & ~NicReg::kFlashAddressMask) != 0) {
    return kNicInvalidArgument;
  }
  return IssueFlashCommandChecked(hw, command, address);
}

NicStatus WaitFlashIdle(NicHardware* hw) {
  PollResult idle = PollRegister(hw, NicReg::kFlashCommand, NicReg::kFlashReady | NicReg::kFlashBusy,
                                 NicReg::kFlashReady, kFlashIdlePolls, kFlashIdleDelayUs);
  return idle.Status == kNicSuccess && idle.Met ? kNicSuccess : kNicDeviceError;
}

NicStatus WriteFlashRegion(NicHardware* hw, const void* data, u32 length, u32 address) {
  u64 end = static_cast<u64>(address) + length;
  if (data == nullptr || length == 0 || address % 4 != 0 || end > hw->NvmInfo.FlashSize) {
    return kNicInvalidArgument;
  }
  // Every sector the data touches, from the first one's start.
  u64 eraseStart = address & ~static_cast<u64>(kNicSectorSize - 1);
  u64 eraseEnd = (end + kNicSectorSize - 1) & ~static_cast<u64>(kNicSectorSize - 1);
  if (eraseEnd > hw->NvmInfo.FlashSize) {
    return kNicInvalidArgument;
  }
  NicStatus status = WaitFlashIdle(hw);
  if (status == kNicSuccess) {
    status = EraseSectors(hw, static_cast<u32>(eraseStart), static_cast<u32>(eraseEnd));
  }
  if (status == kNicSuccess) {
    status = WaitFlashIdle(hw);
  }
  const u8* bytes = static_cast<const u8*>(data);
  // No read-back: the controller has no command that reads the flash. What
  // was written is judged where the controller can judge it: a firmware
  // module by its authentication engine, a blank flash by its next start.
  return status != kNicSuccess ? status : WriteBursts(hw, bytes, length, address);
}

NicStatus CommitShadowRam(NicHardware* hw) {
  NicStatus status = CommitSteps(hw);
  NicStatus released = ReleaseNvmOwnership(hw);
  return status != kNicSuccess ? status : released;
}

NicStatus NicRegisterBit(NicHardware* hw, u32 offset, u32 mask, bool* set) {
  u32 value = 0;
  if (NicReadRegister(hw, offset, &value) != kNicSuccess) {
    return kNicDeviceError;
  }
  *set = (value & mask) != 0;
  return kNicSuccess;
}

NicStatus GetFlashProgrammingMode(NicHardware* hw, u32* mode) {
  if (mode == nullptr) {
    return kNicInvalidArgument;
  }
  // Each register decides or hands on to the next; a failed read ends it
  // with no mode (above all not the blank flash's, which would be written
  // raw over the whole part).
  struct Step {
    u32 Offset;
    u32 Mask;
    bool ModeWhenSet;  // which value of the bit decides
    u32 Mode;
  };
  static constexpr Step kSteps[] = {
      {NicReg::kControl, NicReg::kControlFlashPresent, false, kNicModeNoFlash},
      {NicReg::kModeStatus, NicReg::kModeStatusMode0, true, kNicModeSelfManaged},
      {NicReg::kFirmwareStatus, NicReg::kFirmwareStatusSelfCommit, true, kNicModeSelfCommit},
  };
  for (const Step& step : kSteps) {
    bool set = false;
    NicStatus status = NicRegisterBit(hw, step.Offset, step.Mask, &set);
    if (status != kNicSuccess) {
      return status;
    }
    if (set == step.ModeWhenSet) {
      *mode = step.Mode;
      return kNicSuccess;
    }
  }
  *mode = kNicModeBlank;
  return kNicSuccess;
}

NicStatus GetFlashSize(NicHardware* hw, u32* size) {
  if (size == nullptr) {
    return kNicInvalidArgument;
  }
  NicStatus status = AcquireNvmOwnership(hw);
  if (status != kNicSuccess) {
    return kNicNoOwnership;
  }
  u16 word = 0;
  NicStatus read = ReadShadowWord(hw, kFlashSizeWord, &word);
  if (ReleaseNvmOwnership(hw) != kNicSuccess) {
    return kNicNoFlashSize;
  }
  if (read != kNicSuccess) {
    return read;
  }
  u32 code = word & 7u;
  *size = code == 5 ? 0x200000u : code == 4 ? 0x100000u : 0;
  return kNicSuccess;
}

NicStatus GetNvmVersion(NicHardware* hw, u16* version) {
  if (version == nullptr) {
    return kNicInvalidArgument;
  }
  NicStatus status = AcquireNvmOwnership(hw);
  if (status != kNicSuccess) {
    return status;
  }
  NicStatus read = ReadShadowWord(hw, kVersionWord, version);
  if (ReleaseNvmOwnership(hw) != kNicSuccess) {
    return kNicReleaseFailed;
  }
  return read;
}

NicStatus ReloadGphyFirmware(NicHardware* hw) {
  struct Pass {
    u16 Writes[3];
    u16 LastWrite;
  };
  static constexpr Pass kPasses[] = {
      {{0x001E, 0x0007, 0x401E}, 0x0600},
      {{0x001E, 0x0007, 0x401E}, 0x0600},
      {{0x0000, 0x0000, 0x4000}, 0x8000},
  };
  for (const Pass& pass : kPasses) {
    if (NicWriteRegister(hw, NicReg::kPhyReload, 0) != kNicSuccess) {
      return kNicDeviceError;
    }
    NicStall(hw, kPhyDelayUs);
    for (u16 data : pass.Writes) {
      if (IssuePhyWrite(hw, data) != kNicSuccess) {
        return kNicDeviceError;
      }
    }
    if (IssuePhyRead(hw) != kNicSuccess || IssuePhyWrite(hw, pass.LastWrite) != kNicSuccess ||
        IssuePhyRead(hw) != kNicSuccess) {
      return kNicDeviceError;
    }
  }
  return kNicSuccess;
}
