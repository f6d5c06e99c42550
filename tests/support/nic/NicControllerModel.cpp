/*
 * Simulates a network controller's NVM for host tests. It holds a flash image with two 4096-byte
 * banks, a shadow RAM loaded from the bank in use, and registers reached through a PCI I/O
 * protocol whose memory callbacks dispatch to Read and Write. Writes drive the shadow-access,
 * flash command/data, commit and authentication engines, each of which reads as busy for a
 * configured number of reads before completing. Fault rules can make a register fail or read as
 * stuck. A module's authenticity is a seal (tag plus byte sum) cached per offset and size, and any
 * flash change drops the cached results it overlaps.
 */
#include "NicControllerModel.h"

#include <algorithm>
#include <cstring>

namespace {

// kBankWords is the 4096-byte bank counted in 16-bit words.
constexpr u32 kBankBytes = 4096;
constexpr u32 kBankWords = 2048;
// This is the high byte of word 0x12 in each bank.
constexpr u32 kSignatureByte = 37;
constexpr u32 kSealTag = 0x4D57464E;  // "NFWM"

u32 LittleEndian32(std::span<const u8> bytes, size_t at) {
  return static_cast<u32>(bytes[at]) | static_cast<u32>(bytes[at + 1]) << 8 | static_cast<u32>(bytes[at + 2]) << 16 |
         static_cast<u32>(bytes[at + 3]) << 24;
}

// Bytes from offset 8 on are summed modulo 2^32, so the 8-byte seal is never part of its own sum.
u32 SumFrom8(std::span<const u8> module) {
  u32 sum = 0;
  for (size_t index = 8; index < module.size(); index++) {
    sum += module[index];
  }
  return sum;
}

// bank is a byte offset (0 or 4096) and index is a little-endian 16-bit word within it.
u16 FlashWord(std::span<const u8> flash, u32 bank, u16 index) {
  size_t at = bank + index * 2u;
  return static_cast<u16>(flash[at] | flash[at + 1] << 8);
}

bool BankValid(std::span<const u8> flash, u32 bank) {
  // The bank must lie wholly inside the flash, and the signature byte's top two bits must be 01.
  // So 0x40–0x7F is valid, and an erased 0xFF is not.
  return flash.size() >= bank + kBankBytes && (flash[bank + kSignatureByte] >> 6) == 1;
}

// Zero and erased 0xFFFF both mean no pointer.
bool PointerSet(u16 word) { return word != 0 && word != 0xFFFF; }

// With the top bit set, the low 15 bits count 4 KiB units (0x8010 gives 0x10000). Otherwise the
// word itself is the byte offset, which is then below 0x8000.
u32 PointerOffset(u16 word) { return (word & 0x8000) != 0 ? (word & 0x7FFFu) * 4096u : word; }

}  // namespace

void SealNicModule(std::span<u8> module) {
  // The sum is taken before the header is written. The tag then goes to bytes 0–3 and the sum to
  // bytes 4–7, little-endian, so the module needs at least 8 bytes.
  u32 sum = SumFrom8(module);
  for (u32 index = 0; index < 4; index++) {
    module[index] = static_cast<u8>(kSealTag >> (8 * index));
    module[4 + index] = static_cast<u8>(sum >> (8 * index));
  }
}

bool NicModuleSealed(std::span<const u8> module) {
  // The size check comes first so that too short a module reads no header bytes.
  return module.size() >= 8 && LittleEndian32(module, 0) == kSealTag && LittleEndian32(module, 4) == SumFrom8(module);
}

u16 NicPowerUp::Word(std::span<const u8> flash, u16 index) const { return FlashWord(flash, Bank, index); }

// Mirrors the device's reset check. It uses bank 0 if valid, else bank 1. Words 0 to 0x3F must sum
// to 0xBABA modulo 0x10000. Word 0x4A is preferred over word 0x7F0 as the firmware pointer. Why is
// set only on failure, and fields found before the failing step keep their values.
NicPowerUp NicPowerUpCheck(std::span<const u8> flash, const std::function<bool(u32, u32)>& authentic) {
  NicPowerUp result;
  if (BankValid(flash, 0)) {
    result.Bank = 0;
  } else if (BankValid(flash, kBankBytes)) {
    result.Bank = kBankBytes;
  } else {
    result.Why = "no valid bank";
    return result;
  }
  u16 sum = 0;
  for (u16 index = 0; index <= 0x3F; index++) {
    sum = static_cast<u16>(sum + result.Word(flash, index));
  }
  if (sum != 0xBABA) {
    result.Why = "words 0 to 0x3F sum to " + std::to_string(sum);
    return result;
  }
  u16 large = result.Word(flash, 0x4A);
  u16 pointer = PointerSet(large) ? large : result.Word(flash, 0x7F0);
  if (!PointerSet(pointer)) {
    result.Why = "no firmware pointer";
    return result;
  }
  result.FirmwareOffset = PointerOffset(pointer);
  // The module size follows the pointer used: 0xFB000 for word 0x4A, 0x7B000 for word 0x7F0.
  u32 size = PointerSet(large) ? 0xFB000 : 0x7B000;
  // The sum is widened to 64 bits so that an offset near 4 GiB cannot wrap past the size check.
  if (static_cast<u64>(result.FirmwareOffset) + size > flash.size()) {
    result.Why = "firmware module beyond the flash";
    return result;
  }
  if (!authentic(result.FirmwareOffset, size)) {
    result.Why = "firmware module not authentic";
  }
  return result;
}

NicControllerModel::NicControllerModel(std::vector<u8> flash, NicModelOptions options)
    : mFlash(std::move(flash)), mOptions(options) {
  mPciIo.Protocol.Mem.Read = MemRead;
  mPciIo.Protocol.Mem.Write = MemWrite;
  mPciIo.Protocol.Pci.Read = ConfigRead;
  mPciIo.Protocol.Attributes = Attributes;
  mPciIo.Model = this;
  // The vendor ID goes at 0, the device ID at 2 and BAR0 at 0x10, copied in host byte order.
  std::memcpy(mConfig + 0x00, &options.VendorId, 2);
  std::memcpy(mConfig + 0x02, &options.DeviceId, 2);
  std::memcpy(mConfig + 0x10, &options.Bar0, 4);
  mServices = {
      .Context = this, .Stall = Stall, .Print = Print, .ClearConsole = Clear, .SetConsoleAttribute = SetAttribute};
  mHardware.PciIo = &mPciIo.Protocol;
  mHardware.Services = &mServices;
  mHardware.NvmInfo.FlashSize = static_cast<u32>(mFlash.size());
  mHardware.NvmInfo.ProgrammingMode = options.ProgrammingMode;
  // A whole update writes some hundred thousand registers; growing the log
  // by copying would cost more than the update.
  if (options.LogWrites) {
    mWriteLog.reserve(1 << 20);
  }
  // These counters are set only here. PowerCycle leaves them alone, so whatever remains of them
  // carries across power cycles.
  mAgentSemaphoreReads = options.SemaphoreBusyReads;
  mFirmwareOwnsReads = options.FirmwareOwnsReads;
  PowerCycle();
}

// The shadow is first filled with 0xFFFF. Bank 1 is chosen whenever bank 0 is invalid, even if
// bank 1 is invalid too, and then the shadow stays all 0xFFFF. The authenticity cache is kept,
// because FlashChanged keeps it current.
void NicControllerModel::PowerCycle() {
  std::fill(std::begin(mShadow), std::end(mShadow), static_cast<u16>(0xFFFF));
  mBank = BankValid(mFlash, 0) ? 0 : kBankBytes;
  if (BankValid(mFlash, mBank)) {
    for (u16 index = 0; index < kBankWords; index++) {
      mShadow[index] = FlashWord(mFlash, mBank, index);
    }
  }
  mSoftwareSemaphore = false;
  mSync = 0;
  mShadowBusy = mCommitBusy = mFlashBusy = mAuthBusy = 0;
  mWriteLeft = 0;
  mAuthRunning = mAuthFailed = false;
}

NicPowerUp NicControllerModel::PowerUp() {
  // The check runs on the flash as it is now and shares the model's authenticity cache.
  return NicPowerUpCheck(mFlash, [this](u32 offset, u32 size) { return ModuleAuthentic(offset, size); });
}

std::vector<u32> NicControllerModel::WrittenOffsets() const {
  std::vector<u32> offsets;
  for (const RegisterWrite& write : mWriteLog) {
    offsets.push_back(write.Offset);
  }
  return offsets;
}

bool NicControllerModel::ModuleAuthentic(u32 offset, u32 size) {
  // A range past the flash is rejected without being cached.
  if (static_cast<u64>(offset) + size > mFlash.size()) {
    return false;
  }
  // Each (offset, size) pair is sealed-checked once. Later calls reuse the result until
  // FlashChanged drops it.
  auto [entry, added] = mAuthentic.try_emplace({offset, size}, false);
  if (added) {
    entry->second = NicModuleSealed(std::span<const u8>(mFlash).subspan(offset, size));
  }
  return entry->second;
}

// Drops every cached range [start, end) that overlaps [address, address + length), computed in 64
// bits. For example, a cached (0x10000, 0x7B000) is dropped by a 4-byte write at 0x20000.
void NicControllerModel::FlashChanged(u32 address, u32 length) {
  for (auto entry = mAuthentic.begin(); entry != mAuthentic.end();) {
    u64 start = entry->first.first;
    u64 end = start + entry->first.second;
    entry = address < end && start < static_cast<u64>(address) + length ? mAuthentic.erase(entry) : std::next(entry);
  }
}

void NicControllerModel::Program(u32 address, u8 value) {
  // A write past the flash is reported and changes nothing.
  if (address >= mFlash.size()) {
    Violation("flash write beyond the part at " + std::to_string(address));
    return;
  }
  // NOR flash: programming only clears bits.
  mFlash[address] &= value;
}

// The device's own commit: the shadow RAM back into the bank it came from,
// in one step (the device finishes it even across a power loss).
void NicControllerModel::Commit() {
  // The whole shadow is written to the bank it was loaded from. The cache is then invalidated, and
  // the commit-done bit is withheld for BusyReads reads.
  for (u16 index = 0; index < kBankWords; index++) {
    mFlash[mBank + index * 2u] = static_cast<u8>(mShadow[index]);
    mFlash[mBank + index * 2u + 1] = static_cast<u8>(mShadow[index] >> 8);
  }
  FlashChanged(mBank, kBankBytes);
  mCommitBusy = mOptions.BusyReads;
  Event(NicFlashEvent::Commit);
}

// The engine checks the module that the free-area pointer (word 0x40) and
// word 0x41 name. On success the device moves its firmware pointer to it: the
// update writes the module, the device adopts it, and only then does the
// update move the free-area pointer elsewhere (word 0x40 is the device's
// again afterwards), so the adoption is the engine's to do.
void NicControllerModel::FinishAuthentication() {
  u16 pointer = mShadow[0x40];
  // Word 0x41 counts 4 KiB units, so 0x7B gives 0x7B000 bytes.
  u32 size = mShadow[0x41] * 4096u;
  bool ok = !mOptions.AuthenticationFails && PointerSet(pointer) && PointerSet(mShadow[0x41]) &&
            ModuleAuthentic(PointerOffset(pointer), size);
  mAuthFailed = !ok;
  if (ok) {
    // The module is adopted into word 0x4A if that word holds a pointer, otherwise into 0x7F0.
    // This is the same order NicPowerUpCheck reads them in.
    mShadow[PointerSet(mShadow[0x4A]) ? 0x4A : 0x7F0] = pointer;
  }
  mAuthRunning = false;
}

// Accesses are counted per key of offset << 1 | write, starting at 1, and only while rules exist.
// A rule covers accesses FirstAccess through FirstAccess + Count − 1, and Count 0 means from then
// on. FirstAccess 3 with Count 2 hits the 3rd and 4th accesses. The first matching rule in order
// wins.
const NicFaultRule* NicControllerModel::Fault(u32 offset, bool write) {
  if (Faults.empty()) {
    return nullptr;
  }
  u64 key = static_cast<u64>(offset) << 1 | (write ? 1 : 0);
  auto entry = std::find_if(mAccessCounts.begin(), mAccessCounts.end(),
                            [key](const std::pair<u64, u32>& count) { return count.first == key; });
  if (entry == mAccessCounts.end()) {
    entry = mAccessCounts.insert(mAccessCounts.end(), {key, 0});
  }
  u32 access = ++entry->second;
  for (const NicFaultRule& rule : Faults) {
    if (rule.Offset == offset && rule.Write == write && access >= rule.FirstAccess &&
        (rule.Count == 0 || access < rule.FirstAccess + rule.Count)) {
      return &rule;
    }
  }
  return nullptr;
}

// stuck comes from a matching fault that is not a device error, and each register gives it its own
// meaning. It withholds commit-done, shows the semaphore or sync as taken, keeps flash busy, and
// keeps shadow and authentication from completing.
u32 NicControllerModel::Read(u32 offset, bool stuck) {
  mReads++;
  switch (offset) {
    case NicReg::kControl: {
      u32 value = mOptions.ProgrammingMode == kNicModeNoFlash ? 0 : NicReg::kControlFlashPresent;
      value |= mBank != 0 ? NicReg::kControlBank1 : 0;
      // While commit reads remain, each read uses one up and omits the done bit.
      if (mCommitBusy > 0) {
        mCommitBusy--;
      } else if (!stuck) {
        value |= NicReg::kControlCommitDone;
      }
      return value;
    }
    case NicReg::kModeStatus:
      return mOptions.ProgrammingMode == kNicModeSelfManaged ? NicReg::kModeStatusMode0 : 0;
    case NicReg::kFirmwareStatus:
      return mOptions.ProgrammingMode == kNicModeSelfCommit ? NicReg::kFirmwareStatusSelfCommit : 0;
    case NicReg::kCommitLock:
      return mOptions.CommitLocked ? NicReg::kCommitLocked : 0;
    case NicReg::kHwSemaphore: {
      // The other agent holds the semaphore for the first SemaphoreBusyReads reads, counting down
      // one per read.
      bool agent = stuck || mAgentSemaphoreReads > 0;
      if (mAgentSemaphoreReads > 0) {
        mAgentSemaphoreReads--;
      }
      u32 value = agent || mSoftwareSemaphore ? NicReg::kSemaphoreTaken : 0;
      return value | (mSoftwareSemaphore ? NicReg::kSemaphoreSoftware : 0);
    }
    case NicReg::kSwFwSync: {
      u32 value = mSync;
      if (stuck || mFirmwareOwnsReads > 0) {
        value |= NicReg::kSyncFirmwareOwns;
      }
      if (mFirmwareOwnsReads > 0) {
        mFirmwareOwnsReads--;
      }
      return value;
    }
    case NicReg::kShadowRead:
    case NicReg::kShadowWrite:
      // During busy reads the done bit stays clear. After them, a read returns the last fetched
      // word in bits 16–31 together with done.
      if (mShadowBusy > 0) {
        mShadowBusy--;
        return 0;
      }
      if (stuck) {
        return 0;
      }
      return (offset == NicReg::kShadowRead ? mShadowReadValue : 0) | NicReg::kShadowDone;
    case NicReg::kFlashCommand: {
      if (stuck) {
        return NicReg::kFlashBusy;
      }
      if (mFlashBusy > 0) {
        mFlashBusy--;
        return NicReg::kFlashBusy;
      }
      // kFlashAccepted reports whether the last command was taken.
      return NicReg::kFlashReady | (mFlashAccepted ? NicReg::kFlashAccepted : 0);
    }
    case NicReg::kFlashCount:
      return mFlashCount;
    case NicReg::kAuthentication:
      // Authentication completes lazily, on the first read after its busy reads run out that is
      // not stuck.
      if (mAuthRunning) {
        if (mAuthBusy > 0) {
          mAuthBusy--;
          return 0;
        }
        if (stuck) {
          return 0;
        }
        FinishAuthentication();
      }
      if (stuck) {
        return 0;
      }
      return NicReg::kAuthReady | (mAuthFailed ? NicReg::kAuthFailed : 0);
    default:
      // Unknown registers read as 0 after the violation is recorded.
      Violation("read of register " + std::to_string(offset));
      return 0;
  }
}

void NicControllerModel::Write(u32 offset, u32 value) {
  switch (offset) {
    case NicReg::kControl:
      if ((value & NicReg::kControlCommitRequest) != 0) {
        // Only a self-committing device honours a commit request.
        if (mOptions.ProgrammingMode != kNicModeSelfCommit) {
          Violation("commit request to a device that does not commit itself");
        } else {
          Commit();
        }
      }
      return;
    case NicReg::kHwSemaphore:
      // Clearing the software bit releases the semaphore. Setting it takes the semaphore only if
      // neither agent holds it, so the caller must read back to learn whether it won.
      if ((value & NicReg::kSemaphoreSoftware) == 0) {
        mSoftwareSemaphore = false;
      } else if (mAgentSemaphoreReads == 0 && !mSoftwareSemaphore) {
        mSoftwareSemaphore = true;
      }
      return;
    case NicReg::kSwFwSync:
      if (!mSoftwareSemaphore) {
        Violation("sync register written without the semaphore");
      }
      // The value is stored even after the violation, and only the software-owns bits are kept.
      mSync = value & NicReg::kSyncSoftwareOwns;
      return;
    case NicReg::kShadowRead:
    case NicReg::kShadowWrite: {
      if (!SoftwareOwns()) {
        Violation("shadow access without NVM ownership");
      }
      // Bits 0–1 must be 01, bits 2–15 hold the word index and bits 16–31 the data. For 0x12340005
      // that means index 1, data 0x1234. An ownership violation is reported but the access still
      // happens.
      u32 index = (value >> 2) & 0x3FFF;
      if ((value & 3) != 1 || index >= kNicShadowWords) {
        Violation("malformed shadow access " + std::to_string(value));
        return;
      }
      if (offset == NicReg::kShadowRead) {
        mShadowReadValue = static_cast<u32>(mShadow[index]) << 16;
      } else {
        mShadow[index] = static_cast<u16>(value >> 16);
      }
      mShadowBusy = mOptions.BusyReads;
      return;
    }
    case NicReg::kFlashCommand: {
      u32 command = value & 0xFF000000;
      u32 address = value & NicReg::kFlashAddressMask;
      // The controller defines a write and a sector erase, nothing else
      // (no command reads the flash back): any other is not accepted.
      if (command != kNicFlashWrite && command != kNicFlashErase) {
        Violation("undefined flash command " + std::to_string(value));
        mFlashAccepted = false;
        return;
      }
      // A command issued while busy, or aimed past the flash, is dropped. The caller sees this
      // only as a clear accepted bit.
      mFlashAccepted = mFlashBusy == 0 && address < mFlash.size();
      if (!mFlashAccepted) {
        return;
      }
      mFlashBusy = mOptions.BusyReads;
      if (command == kNicFlashErase) {
        if (!SoftwareOwns()) {
          Violation("erase without NVM ownership");
        }
        // The erase is aligned down to its sector and clipped at the flash end. It sets those
        // bytes to 0xFF and invalidates the cache.
        u32 sector = address & ~(kNicSectorSize - 1);
        u32 length = std::min<u32>(kNicSectorSize, static_cast<u32>(mFlash.size()) - sector);
        std::memset(mFlash.data() + sector, 0xFF, length);
        FlashChanged(sector, length);
        Event(NicFlashEvent::Erase);
      } else {
        mWriteAddress = address;
        // The remaining length is taken from kFlashCount at command time, so the count must be
        // written before the command.
        mWriteLeft = mFlashCount;
      }
      return;
    }
    case NicReg::kFlashData: {
      if (!SoftwareOwns()) {
        Violation("flash data without NVM ownership");
      }
      if (mWriteLeft == 0) {
        Violation("flash data without a write command");
        return;
      }
      // Each data write programs up to 4 bytes, low byte first. A count of 6 takes one write of 4
      // bytes and one of 2, and the Write event fires after the last.
      u32 step = mWriteLeft < 4 ? mWriteLeft : 4;
      for (u32 index = 0; index < step; index++) {
        Program(mWriteAddress + index, static_cast<u8>(value >> (8 * index)));
      }
      FlashChanged(mWriteAddress, step);
      mWriteAddress += step;
      mWriteLeft -= step;
      mFlashBusy = mOptions.BusyReads;
      if (mWriteLeft == 0) {
        Event(NicFlashEvent::Write);
      }
      return;
    }
    case NicReg::kFlashCount:
      mFlashCount = value;
      return;
    case NicReg::kAuthentication:
      // A start is taken only with AuthStart set, AuthReady clear and no run in progress. It
      // clears the previous failure.
      if ((value & NicReg::kAuthStart) != 0 && (value & NicReg::kAuthReady) == 0 && !mAuthRunning) {
        mAuthRunning = true;
        mAuthFailed = false;
        mAuthBusy = mOptions.AuthenticationReads;
      }
      return;
    case NicReg::kPhyCommand:
    // These writes are accepted and have no effect.
    case NicReg::kPhyReload:
    case NicReg::kSetup:
      return;
    default:
      Violation("write of register " + std::to_string(offset));
  }
}

EFI_STATUS EFIAPI NicControllerModel::MemRead(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint8_t bar,
                                              uint64_t offset, UINTN count, void* buffer) {
  NicControllerModel* model = reinterpret_cast<ModelPciIo*>(self)->Model;
  // Only single 32-bit reads of BAR0 are allowed. A device-error fault returns before Read, so it
  // neither counts in mReads nor uses up busy reads.
  if (width != EfiPciIoWidthUint32 || bar != 0 || count != 1 || buffer == nullptr) {
    model->Violation("malformed register read");
    return EFI_INVALID_PARAMETER;
  }
  u32 reg = static_cast<u32>(offset);
  const NicFaultRule* fault = model->Fault(reg, false);
  if (fault != nullptr && fault->Kind == NicFaultKind::DeviceError) {
    return EFI_DEVICE_ERROR;
  }
  u32 value = model->Read(reg, fault != nullptr);
  std::memcpy(buffer, &value, sizeof(value));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NicControllerModel::MemWrite(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint8_t bar,
                                               uint64_t offset, UINTN count, void* buffer) {
  NicControllerModel* model = reinterpret_cast<ModelPciIo*>(self)->Model;
  if (width != EfiPciIoWidthUint32 || bar != 0 || count != 1 || buffer == nullptr) {
    model->Violation("malformed register write");
    return EFI_INVALID_PARAMETER;
  }
  u32 reg = static_cast<u32>(offset);
  u32 value = 0;
  std::memcpy(&value, buffer, sizeof(value));
  // The fault counter advances whether or not a rule matches. Device-error writes are neither
  // logged nor applied, and logged writes are recorded before they take effect.
  const NicFaultRule* fault = model->Fault(reg, true);
  if (fault != nullptr && fault->Kind == NicFaultKind::DeviceError) {
    return EFI_DEVICE_ERROR;
  }
  if (model->mOptions.LogWrites) {
    model->mWriteLog.push_back({reg, value});
  }
  model->Write(reg, value);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NicControllerModel::ConfigRead(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                                 uint32_t offset, UINTN count, void* buffer) {
  NicControllerModel* model = reinterpret_cast<ModelPciIo*>(self)->Model;
  // Any width other than 1, 2 or 4 bytes is treated as 8.
  size_t unit = width == EfiPciIoWidthUint8    ? 1
                : width == EfiPciIoWidthUint16 ? 2
                : width == EfiPciIoWidthUint32 ? 4
                                               : 8;
  // count is checked against the space's size first, so unit * count stays small in the offset
  // check.
  if (buffer == nullptr || count > sizeof(model->mConfig) || offset + unit * count > sizeof(model->mConfig)) {
    model->Violation("configuration read outside the space");
    return EFI_INVALID_PARAMETER;
  }
  // ORing in kNicConfigFault keeps configuration faults apart from register faults at the same
  // offset.
  if (const NicFaultRule* fault = model->Fault(kNicConfigFault | offset, false);
      fault != nullptr && fault->Kind == NicFaultKind::DeviceError) {
    return EFI_DEVICE_ERROR;
  }
  std::memcpy(buffer, model->mConfig + offset, unit * count);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NicControllerModel::Attributes(EFI_PCI_IO_PROTOCOL* self,
                                                 EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation, uint64_t attributes,
                                                 uint64_t* result) {
  NicControllerModel* model = reinterpret_cast<ModelPciIo*>(self)->Model;
  switch (operation) {
    case EfiPciIoAttributeOperationSupported:
      if (result == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      *result = model->mOptions.SupportedAttributes;
      return EFI_SUCCESS;
    case EfiPciIoAttributeOperationEnable:
      // Enabling succeeds only for a subset of SupportedAttributes, and that subset replaces the
      // enabled set.
      if ((attributes & ~model->mOptions.SupportedAttributes) != 0) {
        return EFI_UNSUPPORTED;
      }
      model->mEnabledAttributes = attributes;
      return EFI_SUCCESS;
    default:
      return EFI_UNSUPPORTED;
  }
}

// No time passes. The microseconds are added to the clock that mClock points to.
void NicControllerModel::Stall(void* context, u32 microseconds) {
  *static_cast<NicControllerModel*>(context)->mClock += microseconds;
}

void NicControllerModel::Print(void* context, const char* text) {
  // Console output accumulates in mConsole.
  static_cast<NicControllerModel*>(context)->mConsole += text;
}

void NicControllerModel::Clear(void* context) { static_cast<NicControllerModel*>(context)->mClears++; }

// Only the last attribute set is kept.
void NicControllerModel::SetAttribute(void* context, u32 attribute) {
  static_cast<NicControllerModel*>(context)->mAttribute = attribute;
}
