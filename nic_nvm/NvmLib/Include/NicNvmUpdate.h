// Bringing a complete NVM image into a controller whose flash holds a valid
// NVM, without ever leaving it without working firmware: the new firmware
// module goes into the free area and is authenticated by the controller
// before anything points at it; then the shadow RAM is rewritten from the
// image (keeping the words the device owns), its section CRCs and checksum
// fixed, and the controller commits it.
#pragma once

#include "KivBase.h"
#include "NicNvm.h"

// Shadow RAM words (16-bit indexes; the image has the same layout).
namespace NicWord {
inline constexpr u16 kVersion = 0x05;
inline constexpr u16 kDeviceKept = 0x0B;
inline constexpr u16 kDeviceId = 0x0D;
inline constexpr u16 kModule1Pointer = 0x10;
inline constexpr u16 kFlashSizeCode = 0x11;
inline constexpr u16 kBankSignature = 0x12;
inline constexpr u16 kChecksum = 0x3F;
inline constexpr u16 kFreeAreaPointer = 0x40;
inline constexpr u16 kModuleSize = 0x41;
inline constexpr u16 kFirmwarePointer = 0x4A;
inline constexpr u16 kCrcList = 0x51;
inline constexpr u16 kFirmwarePointerSmall = 0x7F0;  // where the pointer lives when word 0x4A is unset
inline constexpr u16 kDeviceKept2 = 0x7F1;
}  // namespace NicWord

inline constexpr u16 kNicChecksumTarget = 0xBABA;
inline constexpr u32 kNicBankBytes = 4096;
inline constexpr u32 kNicBankSignatureByte = 37;  // high byte of word 0x12
inline constexpr u32 kNicLargeModuleSize = 0xFB000;
inline constexpr u32 kNicSmallModuleSize = 0x7B000;
inline constexpr u32 kNicMinImage = 0x100000;
inline constexpr u32 kNicMaxImage = 0x200000;

enum NicModuleType : u32 {
  kNicModuleShadow = 0,    // the shadow RAM bank
  kNicModuleOne = 1,       // module 1 (word 0x10)
  kNicModuleFreeArea = 2,  // where the next firmware module goes (word 0x40)
  kNicModuleFirmware = 3,  // the firmware module (word 0x4A, or 0x7F0)
};

// --- The layout's rules, pure ---

// 0 and 0xFFFF mark an unset pointer word.
constexpr bool NvmPointerValid(u16 word) { return word != 0 && word != 0xFFFF; }
// A pointer word as a byte offset: bit 15 set counts 4 KiB units. 0 or 5.
NicStatus DecodeNvmPointer(u16 word, u32* offset);
// The firmware module's size in the large layout (word 0x4A set) or the small.
constexpr u32 NvmFirmwareModuleSize(bool firmwarePointerValid) {
  return firmwarePointerValid ? kNicLargeModuleSize : kNicSmallModuleSize;
}
// A bank is valid when bits 7:6 of its signature byte are 01b.
constexpr bool NvmBankValid(u8 signatureByte) { return (signatureByte >> 6) == 1; }
// Word 0x3F for the sum of words 0x00 to 0x3E: the 64 words then sum to 0xBABA.
constexpr u16 NvmChecksum(u16 sum) { return static_cast<u16>(kNicChecksumTarget - sum); }
// One word of a section into its CRC-8 (polynomial 0x07, low byte first).
u8 NvmCrcStep(u8 crc, u8 low, u8 high);
// A section's CRC: its words from the header on, the header's CRC byte
// counted as 0.
u8 NvmSectionCrc(const u16* words, u32 count);
// Where the new firmware module goes: at imageLow when [imageLow, +size)
// does not touch the running module [running, +runningSize), else behind
// both (with 16 bytes to spare before the flash's end). 0, 2 (no room), 4
// (the place cannot be named by a pointer word).
NicStatus ChooseModuleTarget(u32 running, u32 runningSize, u32 imageLow, u32 size, u32 flashSize, u32* target);

// --- Modules on the device (shadow reads under their own ownership) ---
NicStatus GetModulePointerWord(NicHardware* hw, NicModuleType type, u16* index);
NicStatus GetFlashModuleSize(NicHardware* hw, NicModuleType type, u32* size);
NicStatus GetFlashModuleOffset(NicHardware* hw, NicModuleType type, u32* offset);

// --- Modules in an image (words read from the image's valid bank) ---
// 0, 4 (no valid bank, type 1, beyond the image), 5 (unset pointer word).
NicStatus GetImageModuleSize(const u8* image, u64 length, NicModuleType type, u32* size);
NicStatus GetImageModuleOffset(const u8* image, u64 length, NicModuleType type, u32* offset);
NicStatus LocateImageModule(const u8* image, u64 length, NicModuleType type, const u8** address, u32* size);

// --- The update ---
// The statuses of NicStatus; each names its own below.
// 0, or the first failure of the module update, the shadow rewrite or the commit.
NicStatus UpdateNvm(NicHardware* hw, const u8* image, u64 length, u8 flag);
// Places, writes and authenticates the image's firmware module and moves the
// pointer words. 2 (no room), 4 (image or layout differs), 5, 6, 7, 8, 10.
NicStatus UpdateFirmwareModule(NicHardware* hw, const u8* image, u64 length, u8 flag);
// Writes the module at the device's free area and authenticates it.
// 2 (engine or commit not ready), 4, 5, 6, 7, 8, 10.
NicStatus WriteModuleAndAuthenticate(NicHardware* hw, const u8* module, u32 length);
// The CRC of the section whose header index shadow word `index` holds.
// 0, 4, 5, 9.
NicStatus ReadSectionCrc(NicHardware* hw, u64 index, u8* crc, u16* section);
// Writes that CRC into the section's header. 0, 2, 4, 9, 10.
NicStatus EvaluateFwSectionCrc(NicHardware* hw, u64 index);
// Writes words 3 to count - 1 except those the device keeps, fixes the
// CRCs of the sections the list at word 0x51 names and the checksum over
// the words as they then stand, and commits. 0, 2, 3, 4, 5, 9, 10.
NicStatus WriteShadowRamImage(NicHardware* hw, const u16* words, u32 count);
