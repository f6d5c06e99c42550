// A register-level model of the NIC controller behind a fake PCI I/O
// protocol, for the NVM layer's tests, fuzz target and benchmark: NOR flash
// (erase to 0xFF, writes only clear bits), the shadow RAM loaded from the
// valid bank, the semaphore and ownership bits shared with a simulated
// firmware agent, the flash command (write and 4 KiB sector erase; the
// controller defines no other), data and count registers, the commit,
// the authentication engine, a log of every register write, fault injection
// per register and access, and a virtual clock that the stalls advance.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "NicNvm.h"

enum class NicFaultKind {
  DeviceError,  // the PCI I/O access fails and has no effect
  Stuck,        // a read shows the register stuck: busy, not done, taken, owned by the firmware, not ready
};

// Accesses FirstAccess .. FirstAccess + Count - 1 (1-based, counted per
// register and direction) of one register fail as Kind says; Count 0: all
// from FirstAccess on.
// Configuration-space reads are faulted as offset kNicConfigFault | offset.
inline constexpr u32 kNicConfigFault = 0xC0000000;
struct NicFaultRule {
  u32 Offset;
  bool Write;
  u32 FirstAccess;
  u32 Count;
  NicFaultKind Kind;
};

struct NicModelOptions {
  u32 ProgrammingMode = kNicModeSelfCommit;  // sets the registers GetFlashProgrammingMode reads
  bool CommitLocked = false;                 // 0x12114 bit 2
  u32 SemaphoreBusyReads = 0;                // the firmware agent holds the semaphore for so many reads
  u32 FirmwareOwnsReads = 0;                 // the firmware owns the NVM for so many reads of 0x5B5C
  u32 BusyReads = 0;                         // reads a started shadow, flash or commit step stays busy
  u32 AuthenticationReads = 2;               // reads before authentication completes
  bool AuthenticationFails = false;
  bool LogWrites = true;  // off where only the outcome counts (fuzz, benchmark)
  // The function's configuration space as the FMP driver reads it.
  u16 VendorId = 0;
  u16 DeviceId = 0;
  u32 Bar0 = 0xFE000000;
  u64 SupportedAttributes = 0xFFFF;  // what the PCI I/O Attributes call reports as supported
};

enum class NicFlashEvent { Erase, Write, Commit };

// The model's rule for an authentic firmware module (the real engine checks
// a signature): bytes 0-3 "NFWM", bytes 4-7 the 32-bit sum of the bytes from
// 8 on. SealNicModule writes both.
void SealNicModule(std::span<u8> module);
bool NicModuleSealed(std::span<const u8> module);

// What the controller needs to start from a flash: a valid bank (bank 0
// preferred), its words 0 to 0x3F summing to 0xBABA, and the firmware
// pointer (word 0x4A, or 0x7F0 when 0x4A is unset) on an authentic module of
// the layout's size. Why is empty when all hold.
struct NicPowerUp {
  std::string Why;
  u32 Bank = 0;
  u32 FirmwareOffset = 0;
  u16 Word(std::span<const u8> flash, u16 index) const;
};
NicPowerUp NicPowerUpCheck(std::span<const u8> flash, const std::function<bool(u32, u32)>& authentic);

class NicControllerModel {
 public:
  explicit NicControllerModel(std::vector<u8> flash, NicModelOptions options = {});
  NicControllerModel(const NicControllerModel&) = delete;
  NicControllerModel& operator=(const NicControllerModel&) = delete;

  // The record the NVM layer takes, bound to this model (FlashSize and
  // ProgrammingMode as the FMP driver would find them).
  NicHardware* Hardware() { return &mHardware; }

  std::vector<u8>& Flash() { return mFlash; }
  u16 Shadow(u16 index) const { return mShadow[index]; }
  void SetShadow(u16 index, u16 value) { mShadow[index] = value; }
  // The device starts again from its flash.
  void PowerCycle();
  // The power-up check on the flash as it stands, with the authenticity of
  // modules remembered until the flash under them changes.
  NicPowerUp PowerUp();

  struct RegisterWrite {
    u32 Offset;
    u32 Value;
    bool operator==(const RegisterWrite&) const = default;
  };
  const std::vector<RegisterWrite>& WriteLog() const { return mWriteLog; }
  void ClearLog() { mWriteLog.clear(); }
  // Offsets of the register writes, for the order checks.
  std::vector<u32> WrittenOffsets() const;

  u64 ClockMicroseconds() const { return *mClock; }
  // The stalls advance this clock from now on (one clock for the model and
  // the firmware fake of a test); it outlives the model.
  void ShareClock(u64* clock) { mClock = clock; }
  // The PCI I/O protocol of the function (configuration space, BAR0 and
  // attributes), to be installed on a handle.
  EFI_PCI_IO_PROTOCOL* PciIo() { return &mPciIo.Protocol; }
  // The attributes the last Enable asked for (0 before).
  u64 EnabledAttributes() const { return mEnabledAttributes; }
  u64 Reads() const { return mReads; }
  const std::string& Console() const { return mConsole; }
  u32 ConsoleAttribute() const { return mAttribute; }
  u32 ConsoleClears() const { return mClears; }
  // Accesses against the device's protocol (sync register written without
  // the semaphore, shadow or flash data without ownership, unknown
  // registers); a test expects none.
  const std::vector<std::string>& Violations() const { return mViolations; }
  bool SoftwareOwns() const { return (mSync & NicReg::kSyncSoftwareOwns) != 0; }
  bool SemaphoreHeld() const { return mSoftwareSemaphore; }

  std::vector<NicFaultRule> Faults;
  std::function<void(NicFlashEvent)> OnFlashEvent;

 private:
  struct ModelPciIo {
    EFI_PCI_IO_PROTOCOL Protocol;
    NicControllerModel* Model;
  };
  static EFI_STATUS EFIAPI MemRead(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint8_t bar,
                                   uint64_t offset, UINTN count, void* buffer);
  static EFI_STATUS EFIAPI MemWrite(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint8_t bar,
                                    uint64_t offset, UINTN count, void* buffer);
  static EFI_STATUS EFIAPI ConfigRead(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, uint32_t offset,
                                      UINTN count, void* buffer);
  static EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation,
                                      uint64_t attributes, uint64_t* result);
  static void Stall(void* context, u32 microseconds);
  static void Print(void* context, const char* text);
  static void Clear(void* context);
  static void SetAttribute(void* context, u32 attribute);

  const NicFaultRule* Fault(u32 offset, bool write);
  u32 Read(u32 offset, bool stuck);
  void Write(u32 offset, u32 value);
  void Violation(std::string what) { mViolations.push_back(std::move(what)); }
  void Program(u32 address, u8 value);
  void FlashChanged(u32 address, u32 length);
  void Commit();
  void FinishAuthentication();
  bool ModuleAuthentic(u32 offset, u32 size);
  void Event(NicFlashEvent event) {
    if (OnFlashEvent) {
      OnFlashEvent(event);
    }
  }

  std::vector<u8> mFlash;
  NicModelOptions mOptions;
  ModelPciIo mPciIo{};
  NicServices mServices{};
  NicHardware mHardware{};
  u16 mShadow[kNicShadowWords]{};
  u32 mBank = 0;

  u32 mAgentSemaphoreReads = 0;
  bool mSoftwareSemaphore = false;
  u32 mFirmwareOwnsReads = 0;
  u32 mSync = 0;
  u32 mShadowBusy = 0;
  u32 mShadowReadValue = 0;
  u32 mCommitBusy = 0;
  u32 mFlashBusy = 0;
  bool mFlashAccepted = false;
  u32 mFlashCount = 0;
  u32 mWriteAddress = 0;
  u32 mWriteLeft = 0;
  u32 mAuthBusy = 0;
  bool mAuthRunning = false;
  bool mAuthFailed = false;

  // Accesses counted per register and direction, only while faults are set
  // (a handful of registers: a flat list beats a tree on every access).
  std::vector<std::pair<u64, u32>> mAccessCounts;
  std::map<std::pair<u32, u32>, bool> mAuthentic;
  std::vector<RegisterWrite> mWriteLog;
  std::vector<std::string> mViolations;
  u64 mOwnClock = 0;
  u64* mClock = &mOwnClock;
  u8 mConfig[256]{};
  u64 mEnabledAttributes = 0;
  u64 mReads = 0;
  std::string mConsole;
  u32 mAttribute = 0;
  u32 mClears = 0;
};
