// A complete NVM image brought into the controller without leaving it
// without working firmware: the new module authenticated, then the rest.
#include "NicNvmUpdate.h"

#include <array>

#include "ByteReader.h"
#include "NicNvmInternal.h"

namespace {

// Pointer words flagged by kPointerInUnits count in units of this many bytes, and a module target
// must start on a multiple of it so that its pointer word names it exactly.
constexpr u32 kSectorUnits = 4096;
// The high bit of a pointer word picks the scaling in DecodeNvmPointer. For example, 0x8003
// decodes to 3 * 4096 = 0x3000, while 0x0003 without the bit decodes to byte 3.
constexpr u16 kPointerInUnits = 0x8000;
// Bytes that must stay free past a module placed behind overlapping regions. A placement at the
// image's own low offset needs no such margin.
constexpr u32 kTargetSpare = 16;
// Subtracted from the module-one pointer's decoded offset. This value applies when the device's
// firmware pointer word is valid; kModule1SmallBias applies otherwise.
constexpr u32 kModule1LargeBias = 0xA0000;
constexpr u32 kModule1SmallBias = 0x20000;
// Module one is only located on a flash larger than this. At or below it, GetFlashModuleOffset
// reports not ready.
constexpr u32 kModule1MinFlash = 0x100000;
constexpr u32 kFreeAreaMin = 0x2000;
constexpr u32 kAuthPolls = 25;
constexpr u32 kAuthDelayUs = 200000;
constexpr u32 kShadowImageWords = 2048;
// Type bits of a section's second word. Only the extended type makes FixSectionCrcs evaluate the
// list's entries at p + 6 and p + 5.
constexpr u32 kSectionTypeMask = 0x0700;
constexpr u32 kSectionTypeExtended = 0x0200;
// A shadow word of all ones. As the CRC list word it means there is no list; as a section pointer
// it makes EvaluateFwSectionCrc report not ready.
constexpr u16 kUnsetWord = 0xFFFF;

// The words the update never writes: the device's own.
constexpr u16 kKeptWords[] = {0,
                              1,
                              2,
                              NicWord::kDeviceKept,
                              NicWord::kModule1Pointer,
                              NicWord::kFreeAreaPointer,
                              NicWord::kFirmwarePointer,
                              NicWord::kFirmwarePointerSmall,
                              NicWord::kDeviceKept2};

// Builds the table of an MSB-first 8-bit CRC with polynomial 0x07 at compile time. Entry v is v
// shifted left eight times, with 0x07 XORed in after each shift that drops a set top bit.
constexpr std::array<u8, 256> MakeCrcTable() {
  std::array<u8, 256> table{};
  for (u32 value = 0; value < 256; value++) {
    u32 crc = value;
    for (u32 bit = 0; bit < 8; bit++) {
      crc = (crc & 0x80) != 0 ? ((crc << 1) ^ 0x07) & 0xFF : (crc << 1) & 0xFF;
    }
    table[value] = static_cast<u8>(crc);
  }
  return table;
}
constexpr std::array<u8, 256> kCrcTable = MakeCrcTable();
// For entry 0x80, the first shift drops the top bit and gives 0x07. Five plain shifts then give
// 0xE0, and two more reducing shifts give 0xC7 and then 0x89.
static_assert(kCrcTable[1] == 0x07 && kCrcTable[0x80] == 0x89);

// A linear scan of kKeptWords. Words 0 to 2 are also excluded by WriteShadowRamImage's starting
// index.
bool KeptWord(u32 index) {
  for (u16 kept : kKeptWords) {
    if (kept == index) {
      return true;
    }
  }
  return false;
}

// Compares half-open ranges [start, start + size). Ranges that only touch do not overlap, e.g.
// 0x1000 of size 0x1000 against 0x2000; a zero size never overlaps. The u64 parameters keep the
// sums of u32 inputs from wrapping.
bool Overlaps(u64 start, u64 size, u64 otherStart, u64 otherSize) {
  return start < otherStart + otherSize && otherStart < start + size;
}

// The image's shadow bank: bank 0 when valid, else bank 1. 0 or 4.
NicStatus ImageBankBase(const ByteReader& image, u32* base) {
  u8 signature = 0;
  // Both banks must lie in the image even when bank 0 is the valid one, so a short image fails
  // before either signature is read.
  if (image.Size() < 2 * kNicBankBytes) {
    return kNicInvalidArgument;
  }
  // Bank 0 is tried first. Bank 1 is taken only when bank 0's signature byte cannot be read or
  // does not mark it valid.
  for (u32 bank : {0u, kNicBankBytes}) {
    if (image.ReadU8(bank + kNicBankSignatureByte, &signature) && NvmBankValid(signature)) {
      *base = bank;
      return kNicSuccess;
    }
  }
  return kNicInvalidArgument;
}

// The bank is found anew on each call. The index selects the 16-bit word at byte index * 2 within
// it, and a word beyond the image is an invalid argument.
NicStatus ImageWord(const ByteReader& image, u16 index, u16* word) {
  u32 base = 0;
  NicStatus status = ImageBankBase(image, &base);
  if (status != kNicSuccess) {
    return status;
  }
  return image.ReadU16(base + index * 2u, word) ? kNicSuccess : kNicInvalidArgument;
}

NicStatus ImageFirmwarePointerValid(const ByteReader& image, bool* valid) {
  u16 word = 0;
  // The flag below is computed whether or not this read succeeds, from a word still 0 on failure,
  // so callers must check the status first.
  NicStatus status = ImageWord(image, NicWord::kFirmwarePointer, &word);
  *valid = NvmPointerValid(word);
  return status;
}

NicStatus DeviceFirmwarePointerValid(NicHardware* hw, bool* valid) {
  u16 word = 0;
  // As in ImageFirmwarePointerValid, the flag is set even when this read fails.
  NicStatus status = ReadShadowWordOwned(hw, NicWord::kFirmwarePointer, &word);
  *valid = NvmPointerValid(word);
  return status;
}

NicStatus DevicePointer(NicHardware* hw, u16 index, u32* offset) {
  u16 word = 0;
  NicStatus status = ReadShadowWordOwned(hw, index, &word);
  return status != kNicSuccess ? status : DecodeNvmPointer(word, offset);
}

// The authentication engine: start, then poll every 200 ms for 5 s.
NicStatus Authenticate(NicHardware* hw) {
  u32 value = 0;
  // Clears the ready bit and sets start in one write, so the ready bit the loop sees belongs to
  // this run. The failed bit then gives the verdict.
  if (NicReadRegister(hw, NicReg::kAuthentication, &value) != kNicSuccess ||
      NicWriteRegister(hw, NicReg::kAuthentication, (value & ~NicReg::kAuthReady) | NicReg::kAuthStart) !=
          kNicSuccess) {
    return kNicDeviceError;
  }
  // Each read follows a stall, so the first look comes 200 ms after the start. After 25 polls
  // without ready, the result is a timeout.
  for (u32 poll = 0; poll < kAuthPolls; poll++) {
    NicStall(hw, kAuthDelayUs);
    if (NicReadRegister(hw, NicReg::kAuthentication, &value) != kNicSuccess) {
      return kNicDeviceError;
    }
    if ((value & NicReg::kAuthReady) != 0) {
      return (value & NicReg::kAuthFailed) != 0 ? kNicAuthFailed : kNicSuccess;
    }
  }
  return kNicAuthTimeout;
}

// The CRCs of the firmware's sections, which the list at word 0x51 names.
// The first failure ends it.
NicStatus FixSectionCrcs(NicHardware* hw) {
  u16 list = 0;
  NicStatus status = ReadShadowWordOwned(hw, NicWord::kCrcList, &list);
  // An unset list word means there is no CRC list. The status, success here, is returned with
  // nothing changed.
  if (status != kNicSuccess || list == kUnsetWord) {
    return status;
  }
  u32 p = list;
  // Each entry is a shadow word holding a section's word index, and that section's header receives
  // a fresh CRC. For example, a list at word 0x100 uses entries 0x103, 0x107 and 0x10B.
  for (u32 entry : {p + 3, p + 7, p + 11}) {
    status = EvaluateFwSectionCrc(hw, entry);
    if (status != kNicSuccess) {
      return status;
    }
  }
  if (p + 3 >= kNicShadowWords) {
    return kNicSuccess;  // the list names no section there (see ReadSectionCrc)
  }
  u16 section = 0;
  // The section named at p + 3 decides whether two more entries follow. An invalid pointer there,
  // or a second word whose type bits are not extended, ends the pass with success.
  status = ReadShadowWordOwned(hw, static_cast<u16>(p + 3), &section);
  if (status != kNicSuccess || !NvmPointerValid(section)) {
    return status;
  }
  u16 second = 0;
  status = ReadShadowWordOwned(hw, static_cast<u16>(section + 1u), &second);
  if (status != kNicSuccess || (second & kSectionTypeMask) != kSectionTypeExtended) {
    return status;
  }
  for (u32 entry : {p + 6, p + 5}) {
    status = EvaluateFwSectionCrc(hw, entry);
    if (status != kNicSuccess) {
      return status;
    }
  }
  return kNicSuccess;
}

}  // namespace

// For example, 0x8010 decodes to 0x10 * 4096 = 0x10000, and 0x1234 decodes to byte 0x1234. An
// invalid word leaves offset untouched.
NicStatus DecodeNvmPointer(u16 word, u32* offset) {
  if (!NvmPointerValid(word)) {
    return kNicDeviceError;
  }
  *offset = (word & kPointerInUnits) != 0 ? (word & 0x7FFFu) * kSectorUnits : word;
  return kNicSuccess;
}

// Feeds one 16-bit word through the table, low byte first.
u8 NvmCrcStep(u8 crc, u8 low, u8 high) {
  crc = kCrcTable[crc ^ low];
  return kCrcTable[crc ^ high];
}

// The first word's high byte is fed as 0. That word is the header, whose high byte
// EvaluateFwSectionCrc fills with the CRC, so the CRC never covers itself. A count of 0 gives 0.
u8 NvmSectionCrc(const u16* words, u32 count) {
  u8 crc = 0;
  for (u32 index = 0; index < count; index++) {
    u8 high = index == 0 ? 0 : static_cast<u8>(words[index] >> 8);
    crc = NvmCrcStep(crc, static_cast<u8>(words[index]), high);
  }
  return crc;
}

// A module whose image offset clears the running module stays at that offset; otherwise it goes
// behind whichever of the two ends later. For example, running at 0x20000 with size 0x40000 and
// image at 0x30000 with size 0x40000 overlap; the ends are 0x60000 and 0x70000, so the target is
// 0x70000.
NicStatus ChooseModuleTarget(u32 running, u32 runningSize, u32 imageLow, u32 size, u32 flashSize, u32* target) {
  u64 place = imageLow;
  if (!Overlaps(imageLow, size, running, runningSize)) {
    if (place + size > flashSize) {
      return kNicNotReady;
    }
  } else {
    u64 behindRunning = static_cast<u64>(running) + runningSize;
    u64 behindImage = static_cast<u64>(imageLow) + size;
    place = behindRunning > behindImage ? behindRunning : behindImage;
    if (place + size + kTargetSpare > flashSize) {
      return kNicNotReady;
    }
  }
  // Alignment is checked only after the fit, so a placement that neither fits nor aligns reports
  // not ready.
  if (place % kSectorUnits != 0) {
    return kNicInvalidArgument;
  }
  *target = static_cast<u32>(place);
  return kNicSuccess;
}

// The firmware's word follows the device's layout: the large word when the device's firmware
// pointer word is valid, the small one otherwise. The index is set even when that read fails.
NicStatus GetModulePointerWord(NicHardware* hw, NicModuleType type, u16* index) {
  switch (type) {
    case kNicModuleOne:
      *index = NicWord::kModule1Pointer;
      return kNicSuccess;
    case kNicModuleFreeArea:
      *index = NicWord::kFreeAreaPointer;
      return kNicSuccess;
    case kNicModuleFirmware: {
      bool large = false;
      NicStatus status = DeviceFirmwarePointerValid(hw, &large);
      *index = large ? NicWord::kFirmwarePointer : NicWord::kFirmwarePointerSmall;
      return status;
    }
    default:
      return kNicInvalidArgument;
  }
}

// Module one, the free area and the firmware all get NvmFirmwareModuleSize of the device's layout.
// Their pointer and size words are only checked for validity, never used as the size.
NicStatus GetFlashModuleSize(NicHardware* hw, NicModuleType type, u32* size) {
  u16 word = 0;
  NicStatus status = kNicSuccess;
  switch (type) {
    case kNicModuleShadow:
      *size = kNicBankBytes;
      return kNicSuccess;
    case kNicModuleOne:
      for (u16 index : {NicWord::kModule1Pointer, NicWord::kFreeAreaPointer}) {
        status = ReadShadowWordOwned(hw, index, &word);
        if (status != kNicSuccess) {
          return status;
        }
        if (!NvmPointerValid(word)) {
          return kNicDeviceError;
        }
      }
      break;
    case kNicModuleFreeArea:
    case kNicModuleFirmware:
      status = ReadShadowWordOwned(hw, NicWord::kModuleSize, &word);
      if (status != kNicSuccess) {
        return status;
      }
      if (!NvmPointerValid(word)) {
        return kNicDeviceError;
      }
      break;
    default:
      return kNicInvalidArgument;
  }
  bool large = false;
  status = DeviceFirmwarePointerValid(hw, &large);
  *size = NvmFirmwareModuleSize(large);
  return status;
}

// For the shadow, the offset is the bank the control register marks active. For module one, it is
// the decoded pointer less the layout's bias, e.g. 0xC0000 on the large layout gives 0x20000; a
// pointer below the bias is refused rather than wrapped.
NicStatus GetFlashModuleOffset(NicHardware* hw, NicModuleType type, u32* offset) {
  switch (type) {
    case kNicModuleShadow: {
      u32 control = 0;
      if (NicReadRegister(hw, NicReg::kControl, &control) != kNicSuccess) {
        return kNicDeviceError;
      }
      *offset = (control & NicReg::kControlBank1) != 0 ? kNicBankBytes : 0;
      return kNicSuccess;
    }
    case kNicModuleOne: {
      if (hw->NvmInfo.FlashSize <= kModule1MinFlash) {
        return kNicNotReady;
      }
      bool large = false;
      u32 pointer = 0;
      NicStatus status = DeviceFirmwarePointerValid(hw, &large);
      if (status == kNicSuccess) {
        status = DevicePointer(hw, NicWord::kModule1Pointer, &pointer);
      }
      if (status != kNicSuccess) {
        return status;
      }
      u32 bias = large ? kModule1LargeBias : kModule1SmallBias;
      if (pointer < bias) {
        return kNicDeviceError;
      }
      *offset = pointer - bias;
      return kNicSuccess;
    }
    case kNicModuleFreeArea:
    case kNicModuleFirmware: {
      u16 index = 0;
      NicStatus status = GetModulePointerWord(hw, type, &index);
      return status != kNicSuccess ? status : DevicePointer(hw, index, offset);
    }
    default:
      return kNicInvalidArgument;
  }
}

// The free area and the firmware share one size, chosen by whether the image's own firmware
// pointer word is valid.
NicStatus GetImageModuleSize(const u8* image, u64 length, NicModuleType type, u32* size) {
  ByteReader reader(image, length);
  if (type == kNicModuleShadow) {
    *size = kNicBankBytes;
    return kNicSuccess;
  }
  if (type != kNicModuleFreeArea && type != kNicModuleFirmware) {
    return kNicInvalidArgument;
  }
  bool large = false;
  NicStatus status = ImageFirmwarePointerValid(reader, &large);
  *size = NvmFirmwareModuleSize(large);
  return status;
}

// Pointer words come from the image's valid bank, and the firmware's word is chosen by the image's
// layout, independently of the device's.
NicStatus GetImageModuleOffset(const u8* image, u64 length, NicModuleType type, u32* offset) {
  ByteReader reader(image, length);
  if (type == kNicModuleShadow) {
    return ImageBankBase(reader, offset);
  }
  if (type != kNicModuleFreeArea && type != kNicModuleFirmware) {
    return kNicInvalidArgument;
  }
  u16 index = NicWord::kFreeAreaPointer;
  if (type == kNicModuleFirmware) {
    bool large = false;
    NicStatus status = ImageFirmwarePointerValid(reader, &large);
    if (status != kNicSuccess) {
      return status;
    }
    index = large ? NicWord::kFirmwarePointer : NicWord::kFirmwarePointerSmall;
  }
  u16 word = 0;
  NicStatus status = ImageWord(reader, index, &word);
  return status != kNicSuccess ? status : DecodeNvmPointer(word, offset);
}

// Once both are derived, the span is checked against the image, so the returned address always
// points into the caller's buffer.
NicStatus LocateImageModule(const u8* image, u64 length, NicModuleType type, const u8** address, u32* size) {
  if (image == nullptr || address == nullptr || size == nullptr) {
    return kNicInvalidArgument;
  }
  u32 offset = 0;
  u32 moduleSize = 0;
  NicStatus status = GetImageModuleOffset(image, length, type, &offset);
  if (status == kNicSuccess) {
    status = GetImageModuleSize(image, length, type, &moduleSize);
  }
  if (status != kNicSuccess) {
    return status;
  }
  ByteReader reader(image, length);
  if (!reader.Contains(offset, moduleSize)) {
    return kNicInvalidArgument;
  }
  *address = image + offset;
  *size = moduleSize;
  return kNicSuccess;
}

// The firmware module is written and authenticated first, which moves the device's free-area and
// module-size words. Only then is the bank copied, and WriteShadowRamImage commits it. A
// first-stage failure returns before any of the image's bank words are written.
NicStatus UpdateNvm(NicHardware* hw, const u8* image, u64 length, u8 flag) {
  if (image == nullptr || length < kNicMinImage || length > kNicMaxImage) {
    return kNicInvalidArgument;
  }
  NicStatus status = UpdateFirmwareModule(hw, image, length, flag);
  if (status != kNicSuccess) {
    return status;
  }
  const u8* bank = nullptr;
  u32 bankSize = 0;
  status = LocateImageModule(image, length, kNicModuleShadow, &bank, &bankSize);
  if (status != kNicSuccess) {
    return status;
  }
  // Every word of the bank must be readable; a bank shorter than 2048 words ends the update with
  // invalid argument.
  std::array<u16, kShadowImageWords> words{};
  ByteReader reader(bank, bankSize);
  for (u32 index = 0; index < kShadowImageWords; index++) {
    if (!reader.ReadU16(index * 2u, &words[index])) {
      return kNicInvalidArgument;
    }
  }
  // The device's pointer words after the module update, not the image's.
  status = WithNvmOwnership(hw, [&]() {
    if (ReadShadowWord(hw, NicWord::kFreeAreaPointer, &words[NicWord::kFreeAreaPointer]) != kNicSuccess ||
        ReadShadowWord(hw, NicWord::kModuleSize, &words[NicWord::kModuleSize]) != kNicSuccess) {
      return kNicDeviceError;
    }
    return kNicSuccess;
  });
  if (status != kNicSuccess) {
    return status;
  }
  return WriteShadowRamImage(hw, words.data(), kShadowImageWords);
}

NicStatus UpdateFirmwareModule(NicHardware* hw, const u8* image, u64 length, u8 flag) {
  (void)flag;  // carried for the caller's sake; nothing here depends on it
  if (image == nullptr || length < kNicMinImage || length > kNicMaxImage) {
    return kNicInvalidArgument;
  }
  u32 imageSize = 0;
  u32 deviceSize = 0;
  NicStatus status = GetImageModuleSize(image, length, kNicModuleFirmware, &imageSize);
  if (status != kNicSuccess) {
    return status;
  }
  status = GetFlashModuleSize(hw, kNicModuleFirmware, &deviceSize);
  if (status != kNicSuccess) {
    return status;
  }
  // Image and device must use the same module size, that is the same layout.
  if (imageSize != deviceSize) {
    return kNicInvalidArgument;
  }
  const u8* module = nullptr;
  u32 size = 0;
  u32 running = 0;
  u32 imageFirmware = 0;
  u32 imageFree = 0;
  status = LocateImageModule(image, length, kNicModuleFirmware, &module, &size);
  if (status == kNicSuccess) {
    status = GetFlashModuleOffset(hw, kNicModuleFirmware, &running);
  }
  if (status == kNicSuccess) {
    status = GetImageModuleOffset(image, length, kNicModuleFirmware, &imageFirmware);
  }
  if (status == kNicSuccess) {
    status = GetImageModuleOffset(image, length, kNicModuleFreeArea, &imageFree);
  }
  if (status != kNicSuccess) {
    return status;
  }
  // The lower of the image's firmware and free-area offsets is the first candidate target.
  u32 low = imageFirmware < imageFree ? imageFirmware : imageFree;
  u32 target = 0;
  status = ChooseModuleTarget(running, deviceSize, low, size, hw->NvmInfo.FlashSize, &target);
  if (status != kNicSuccess) {
    return status;
  }
  status =
      WriteShadowWordOwned(hw, NicWord::kFreeAreaPointer, static_cast<u16>(target / kSectorUnits | kPointerInUnits));
  if (status != kNicSuccess) {
    return status;
  }
  status = WriteModuleAndAuthenticate(hw, module, size);
  if (status != kNicSuccess) {
    return status;
  }
  // The free area is now where the module was not written.
  u32 free = target == low ? low + size : low;
  // For example, with target == low == 0x30000 and size 0x40000, the free area becomes 0x70000; a
  // target placed behind leaves it at low. The size word counts 4096-byte units.
  return WithNvmOwnership(hw, [&]() {
    u16 freeWord = static_cast<u16>(free / kSectorUnits | kPointerInUnits);
    u16 sizeWord = static_cast<u16>(size / kSectorUnits);
    NicStatus written = WriteShadowWord(hw, NicWord::kFreeAreaPointer, &freeWord);
    return written != kNicSuccess ? written : WriteShadowWord(hw, NicWord::kModuleSize, &sizeWord);
  });
}

// Checks the free area's offset, the authentication engine's ready bit, the commit-done bit and
// the placement rules before any flash is touched. The module is then written to the free area and
// authenticated.
NicStatus WriteModuleAndAuthenticate(NicHardware* hw, const u8* module, u32 length) {
  if (module == nullptr || length == 0 || length > kNicMaxImage) {
    return kNicInvalidArgument;
  }
  u32 free = 0;
  NicStatus status = GetFlashModuleOffset(hw, kNicModuleFreeArea, &free);
  if (status != kNicSuccess) {
    return status;
  }
  bool ready = false;
  status = NicRegisterBit(hw, NicReg::kAuthentication, NicReg::kAuthReady, &ready);
  if (status != kNicSuccess || !ready) {
    return status != kNicSuccess ? status : kNicNotReady;
  }
  // Without a confirmed commit the device's state is unknown: no module is
  // written, and the update must not go on as if one were.
  status = NicRegisterBit(hw, NicReg::kControl, NicReg::kControlCommitDone, &ready);
  if (status != kNicSuccess || !ready) {
    return status != kNicSuccess ? status : kNicNotReady;
  }
  // The running firmware module is never written over.
  u32 running = 0;
  u32 runningSize = 0;
  status = GetFlashModuleOffset(hw, kNicModuleFirmware, &running);
  if (status == kNicSuccess) {
    status = GetFlashModuleSize(hw, kNicModuleFirmware, &runningSize);
  }
  if (status != kNicSuccess) {
    return status;
  }
  // Nor are the two shadow banks below 0x2000, whatever the mode: a module
  // there would take the committed NVM with it.
  if (free < kFreeAreaMin || Overlaps(free, length, running, runningSize)) {
    return kNicModuleOverlap;
  }
  if (hw->NvmInfo.ProgrammingMode == kNicModeSelfManaged) {
    u32 one = 0;
    u32 oneSize = 0;
    // In the self-managed mode, the module must also be no larger than kNicLargeModuleSize and
    // must clear module one. A failure to locate module one also counts as an overlap.
    if (length > kNicLargeModuleSize || GetFlashModuleOffset(hw, kNicModuleOne, &one) != kNicSuccess ||
        GetFlashModuleSize(hw, kNicModuleOne, &oneSize) != kNicSuccess || Overlaps(free, length, one, oneSize)) {
      return kNicModuleOverlap;
    }
  }
  status = WriteFlashRegion(hw, module, length, free);
  return status != kNicSuccess ? status : Authenticate(hw);
}

// The shadow word at index names a section. Its header's low byte counts the section's words,
// header included; a low byte of 3, for example, covers the header and the next two words, as
// NvmSectionCrc would.
NicStatus ReadSectionCrc(NicHardware* hw, u64 index, u8* crc, u16* section) {
  if (crc == nullptr || section == nullptr) {
    NicPrint(hw, "Aditional CRC or location is NULL\n");
    return kNicInvalidArgument;
  }
  u16 sectionIndex = 0;
  // An index below the shadow size has its word read. An index inside the flash but beyond the
  // shadow leaves the section at 0, and one at or past the flash size is invalid.
  if (index < kNicShadowWords) {
    if (ReadShadowWordOwned(hw, static_cast<u16>(index), &sectionIndex) != kNicSuccess) {
      NicPrintValue(hw, "Couldn't read offset 0x", static_cast<u32>(index), true, " for addCRCLoc\n");
      return kNicCrcReadFailed;
    }
  } else if (index >= hw->NvmInfo.FlashSize) {
    NicPrintValue(hw, "Pointer is higher than Size Pointer = ", static_cast<u32>(index), false, "\n");
    return kNicInvalidArgument;
  } else if (index * 2 > 0xFFFF) {
    return kNicDeviceError;
  }
  // Beyond the shadow RAM the list names no section (index stays 0).
  *section = sectionIndex;
  *crc = 0;
  // An invalid pointer is returned as the section, with CRC 0 and success; EvaluateFwSectionCrc
  // decides by its value.
  if (!NvmPointerValid(sectionIndex)) {
    return kNicSuccess;
  }
  u8 value = 0;
  u32 count = 0;
  // The header always runs first, and later words continue while word < count. A count of 0 stops
  // before any CRC step, leaving 0.
  for (u32 word = 0; word == 0 || word < count; word++) {
    u32 at = static_cast<u32>(sectionIndex) + word;
    u16 data = 0;
    // A word past the shadow RAM fails the whole read instead of being left out of the CRC.
    if (at >= kNicShadowWords || ReadShadowWordOwned(hw, static_cast<u16>(at), &data) != kNicSuccess) {
      NicPrintValue(hw, "Couldn't read offset 0x", at, true, " for TradSec\n");
      return kNicCrcReadFailed;
    }
    if (word == 0) {
      count = data & 0xFFu;
      if (count == 0) {
        break;
      }
    }
    value = NvmCrcStep(value, static_cast<u8>(data), word == 0 ? 0 : static_cast<u8>(data >> 8));
  }
  *crc = value;
  return kNicSuccess;
}

NicStatus EvaluateFwSectionCrc(NicHardware* hw, u64 index) {
  u8 crc = 0;
  u16 section = 0;
  if (ReadSectionCrc(hw, index, &crc, &section) != kNicSuccess) {
    return kNicCrcReadFailed;
  }
  // Section 0 means there is nothing to fix; 0xFFFF stops FixSectionCrcs as not ready. Any other
  // section gets the CRC in its header's high byte, with the count byte kept.
  if (section == 0) {
    return kNicSuccess;
  }
  if (section == kUnsetWord) {
    return kNicNotReady;
  }
  if (AcquireNvmOwnership(hw) != kNicSuccess) {
    NicPrint(hw, "EvaluateFwSectionCrc: Failed to Acquire semaphore\n");
    return kNicInvalidArgument;
  }
  u16 header = 0;
  NicStatus status = ReadShadowWord(hw, section, &header);
  if (status == kNicSuccess) {
    u16 fixed = static_cast<u16>((static_cast<u32>(crc) << 8) | (header & 0xFFu));
    status = WriteShadowWord(hw, section, &fixed);
  }
  // Released whether or not the read or write succeeded; the step's failure wins over the
  // release's.
  NicStatus released = ReleaseNvmOwnership(hw);
  return status != kNicSuccess ? status : released;
}

NicStatus WriteShadowRamImage(NicHardware* hw, const u16* words, u32 count) {
  if (words == nullptr) {
    return kNicInvalidArgument;
  }
  // Only words within both the buffer and the shadow RAM are written, each under its own ownership
  // bracket, and the kept words keep the device's values.
  u32 n = count < kNicShadowWords ? count : kNicShadowWords;
  for (u32 index = 3; index < n; index++) {
    if (KeptWord(index)) {
      continue;
    }
    NicStatus status = WriteShadowWordOwned(hw, static_cast<u16>(index), words[index]);
    if (status != kNicSuccess) {
      return status;
    }
  }
  // The section CRCs are taken over the words as they now stand, the
  // device's kept words among them (a section may hold one): the image's
  // headers carry CRCs over the image's words, and CRCs fixed any earlier
  // would have been overwritten by those headers. Before the checksum,
  // which a header below word 0x3F counts in.
  NicStatus status = FixSectionCrcs(hw);
  if (status != kNicSuccess) {
    return status;
  }
  // This ownership is held through the checksum and the commit; CommitShadowRam releases it after
  // its steps, as SoftwareCommit needs. It is released here only on failure.
  status = AcquireNvmOwnership(hw);
  if (status != kNicSuccess) {
    return status;
  }
  u16 word = 0;
  status = ReadShadowWord(hw, 0, &word);
  u16 sum = 0;
  // Sums the words below the checksum word with 16-bit wraparound, and NvmChecksum turns the sum
  // into the stored word. A failed read stops both the sum and the write.
  for (u16 index = 0; index < NicWord::kChecksum && status == kNicSuccess; index++) {
    status = ReadShadowWord(hw, index, &word);
    sum = static_cast<u16>(sum + word);
  }
  if (status == kNicSuccess) {
    u16 checksum = NvmChecksum(sum);
    status = WriteShadowWord(hw, NicWord::kChecksum, &checksum);
  }
  if (status != kNicSuccess) {
    NicStatus released = ReleaseNvmOwnership(hw);
    (void)released;  // the write's failure is the one reported
    return status;
  }
  return CommitShadowRam(hw);
}
