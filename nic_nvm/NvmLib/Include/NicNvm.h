// The NIC driver's lower half: the controller's NVM reached through its
// registers (BAR0 of the PCI I/O protocol). The controller's own firmware
// shares the NVM, so every access goes under the hardware semaphore and the
// software ownership bit. Freestanding: the device is reached only through
// the PCI I/O protocol table, time and the console only through NicServices.
#pragma once

#include "KivBase.h"
#include "UefiBaseTypes.h"
#include "UefiPciIo.h"

// Status of the NVM layer (0 = success). Never hand one to an EFI caller
// as it is: NicStatusToEfi maps every failure to an EFI error.
enum [[nodiscard]] NicStatus : u32{
    kNicSuccess = 0,
    kNicNoFlashSize = 1,      // the flash size could not be read back (ownership not released)
    kNicNotReady = 2,         // timeout, or the device does not allow the operation now
    kNicNoOwnership = 3,      // hardware semaphore or NVM ownership not obtained
    kNicInvalidArgument = 4,  // invalid argument, index or range
    kNicDeviceError = 5,      // register access failed, or invalid NVM contents
    kNicModuleOverlap = 6,    // the new firmware module would overlap a module in use
    kNicAuthTimeout = 7,      // firmware authentication did not finish
    kNicAuthFailed = 8,       // firmware authentication refused the module
    kNicCrcReadFailed = 9,    // a section's CRC data could not be read
    kNicReleaseFailed = 10,   // NVM ownership could not be released
};

// EFI_SUCCESS for kNicSuccess; every other value, known or not, is an error
// (EFI_ABORTED), so that no NVM failure reads as success to an EFI caller.
EFI_STATUS NicStatusToEfi(NicStatus status);

// What the NVM layer needs of the firmware besides the device.
struct NicServices {
  void* Context;
  // Waits at least the given microseconds. Required.
  void (*Stall)(void* context, u32 microseconds);
  // Prints ASCII text on the console. Null: the text is dropped.
  void (*Print)(void* context, const char* text);
  // Clears the console. Null: nothing.
  void (*ClearConsole)(void* context);
  // Sets the console's text attribute (4: red on black). Null: nothing.
  void (*SetConsoleAttribute)(void* context, u32 attribute);
};

struct NicNvmInfo {
  u32 FlashSize;        // bytes
  u32 ProgrammingMode;  // 0 to 3 (GetFlashProgrammingMode)
};

// One controller. The FMP driver fills it once it has found the device.
struct NicHardware {
  EFI_PCI_IO_PROTOCOL* PciIo;  // the controller's function; BAR0 holds the registers
  const NicServices* Services;
  u32 Bar0;
  u16 VendorId;
  u16 DeviceId;
  NicNvmInfo NvmInfo;
};

// Registers and bits of the controller (BAR0 offsets).
namespace NicReg {
inline constexpr u32 kControl = 0x00010;     // bit 19 flash present, 23 commit request, 25 bank, 26 commit done
inline constexpr u32 kModeStatus = 0x0001C;  // bit 6: programming mode 0
inline constexpr u32 kPhyCommand = 0x00020;
inline constexpr u32 kPhyReload = 0x00E04;
inline constexpr u32 kHwSemaphore = 0x05B50;     // bit 0 taken, bit 1 software's claim
inline constexpr u32 kFirmwareStatus = 0x05B54;  // bit 15: the device commits the shadow RAM itself
inline constexpr u32 kSwFwSync = 0x05B5C;        // bit 0 software owns the NVM, bit 16 firmware owns it
inline constexpr u32 kShadowRead = 0x12014;
inline constexpr u32 kShadowWrite = 0x12018;
inline constexpr u32 kFlashCommand = 0x12048;
inline constexpr u32 kFlashData = 0x1204C;
inline constexpr u32 kFlashCount = 0x12050;
inline constexpr u32 kSetup = 0x12054;
inline constexpr u32 kAuthentication = 0x12108;  // bit 29 ready/done, 30 failed, 31 start
inline constexpr u32 kCommitLock = 0x12114;      // bit 2: software cannot commit

inline constexpr u32 kControlFlashPresent = 1u << 19;
inline constexpr u32 kControlCommitRequest = 1u << 23;
inline constexpr u32 kControlBank1 = 1u << 25;
inline constexpr u32 kControlCommitDone = 1u << 26;
inline constexpr u32 kModeStatusMode0 = 1u << 6;
inline constexpr u32 kSemaphoreTaken = 1u << 0;
inline constexpr u32 kSemaphoreSoftware = 1u << 1;
inline constexpr u32 kFirmwareStatusSelfCommit = 1u << 15;
inline constexpr u32 kSyncSoftwareOwns = 1u << 0;
inline constexpr u32 kSyncFirmwareOwns = 1u << 16;
inline constexpr u32 kShadowDone = 1u << 1;
inline constexpr u32 kFlashAccepted = 1u << 28;
inline constexpr u32 kFlashBusy = 1u << 29;
inline constexpr u32 kFlashReady = 1u << 30;
inline constexpr u32 kFlashAddressMask = 0x00FFFFFF;
inline constexpr u32 kAuthReady = 1u << 29;
inline constexpr u32 kAuthFailed = 1u << 30;
inline constexpr u32 kAuthStart = 1u << 31;
inline constexpr u32 kCommitLocked = 1u << 2;
}  // namespace NicReg

// Flash commands of the command register: the only two the controller
// defines (none reads the flash).
inline constexpr u32 kNicFlashWrite = 0x01000000;
inline constexpr u32 kNicFlashErase = 0x02000000;  // one 4 KiB sector

inline constexpr u32 kNicShadowWords = 4096;
inline constexpr u32 kNicSectorSize = 4096;
inline constexpr u32 kNicBurstDwords = 64;

// Programming modes (GetFlashProgrammingMode).
inline constexpr u32 kNicModeSelfManaged = 0;
inline constexpr u32 kNicModeSelfCommit = 1;
inline constexpr u32 kNicModeNoFlash = 2;
inline constexpr u32 kNicModeBlank = 3;

// One register access. Returns 0, or 5 when the PCI I/O access failed.
NicStatus NicReadRegister(NicHardware* hw, u32 offset, u32* value);
NicStatus NicWriteRegister(NicHardware* hw, u32 offset, u32 value);

// PHY command register; each waits 100 us. 0 or 5.
NicStatus IssuePhyRead(NicHardware* hw);
NicStatus IssuePhyWrite(NicHardware* hw, u16 data);

// The hardware semaphore. Get: 0, 2 (not obtained), 5. Put: 0, 5.
NicStatus GetHwSemaphore(NicHardware* hw);
NicStatus PutHwSemaphore(NicHardware* hw);

// NVM ownership. Acquire: 0, 3 (not obtained), 5, or the semaphore's status
// when it could not be given back. Release: 0, or 10 after about a second of
// tries (the console turns red).
NicStatus AcquireNvmOwnership(NicHardware* hw);
NicStatus ReleaseNvmOwnership(NicHardware* hw);

// Shadow RAM words; the caller holds NVM ownership. Read: 0, 2 (index above
// 4095 or timeout), 4, 5. Write: 0, 2 (timeout), 4 (null data, index beyond
// the shadow RAM or FlashSize / 16), 5.
NicStatus ReadShadowWord(NicHardware* hw, u16 index, u16* word);
NicStatus WriteShadowWord(NicHardware* hw, u16 index, const u16* data);
NicStatus WaitShadowReadDone(NicHardware* hw);
// 0, 2 (commit not done in 100 ms), 5.
NicStatus WaitCommitDone(NicHardware* hw);

// Raw flash commands. Issue: 0, 2 (not ready or not accepted), 4 (unknown
// command or address beyond 24 bits), 5. Idle: 0 or 5 (timeout or register).
NicStatus IssueFlashCommand(NicHardware* hw, u32 command, u32 address);
NicStatus WaitFlashIdle(NicHardware* hw);

// Erases the 4 KiB sectors that [address, address + length) touches and
// writes the data, a 1-3 byte tail padded with erased bytes. address must
// be a multiple of 4. 0, 2, 3, 4, 5, 10; the first failing step ends it.
NicStatus WriteFlashRegion(NicHardware* hw, const void* data, u32 length, u32 address);

// Commits the shadow RAM to flash and releases the NVM ownership that the
// caller holds (also on failure). 0, 2, 3, 4, 5, 10.
NicStatus CommitShadowRam(NicHardware* hw);

// 0 (mode 0 to 3 in *mode), 4, 5.
NicStatus GetFlashProgrammingMode(NicHardware* hw, u32* mode);
// The flash size from shadow word 0x11 (0 for an unknown code). 0, 1 (the
// ownership could not be released), 3, 4, 5.
NicStatus GetFlashSize(NicHardware* hw, u32* size);
// Shadow word 5. 0, 2, 3, 4, 5, 10.
NicStatus GetNvmVersion(NicHardware* hw, u16* version);
// 0 or 5.
NicStatus ReloadGphyFirmware(NicHardware* hw);
