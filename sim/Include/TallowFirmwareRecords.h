// The simulated firmware's side of the Tallow protection, as records that the
// simulator, the machine builder and the tests share (sim/README.md, "The
// Tallow side"): what the DSDT's "KTNV" region describes, the package the
// firmware reads from its Tallow memory at an IoTrap write, and the status
// it leaves behind. Only the package's ScriptSize and DataSize are the
// utility's business; every other field of the package is this firmware's
// own choice.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The KTNV data: the bytes at the physical address of the field KTMA, one
// field after the other as the DSDT's field list lays them out.
struct __attribute__((packed)) TallowNvsData {
  uint32_t MemoryAddress;  // 0: KTMA, the Tallow memory (bytes 4-7 unused)
  uint32_t MemoryAddressHigh;
  uint8_t MemorySizeMb;      // 8: KTMS
  uint16_t IoTrapPort;       // 9: KTIA
  uint16_t Reserved1;        // 11
  uint32_t RecoveryAddress;  // 13: KTRA
  uint16_t Reserved2;        // 17
  uint8_t KtfwValue;         // 19: KTFW
  uint16_t KttsValue;        // 20: KTTS
};
static_assert(sizeof(TallowNvsData) == 22);
static_assert(offsetof(TallowNvsData, MemorySizeMb) == 8);
static_assert(offsetof(TallowNvsData, IoTrapPort) == 9);
static_assert(offsetof(TallowNvsData, RecoveryAddress) == 13);
static_assert(offsetof(TallowNvsData, KtfwValue) == 19);
static_assert(offsetof(TallowNvsData, KttsValue) == 20);

// The KTNV region's length in the machine's DSDT: the field list covers it
// whole (a reserved field after KTTS), so a walk of the fields ends where
// the list does.
inline constexpr uint16_t kTallowNvsRegionLength = 0x100;

// A package as the firmware finds it at offset 0 of its Tallow memory: the
// header, the script, the data; the certificate lies apart, at
// kTallowCertificateFromEnd bytes before the memory's end.
struct __attribute__((packed)) TallowPackageHeader {
  char Signature[4];      // 0: kTallowPackageSignature
  uint32_t HeaderSize;    // 4: sizeof(TallowPackageHeader)
  uint32_t FlashAddress;  // 8: where the data go, an address of the block requests
  uint8_t Reserved[16];   // 12
  uint32_t ScriptSize;    // 28: read by the utility
  uint32_t DataSize;      // 32: read by the utility
  uint8_t Reserved2[12];  // 36
};
static_assert(sizeof(TallowPackageHeader) == 48);
static_assert(offsetof(TallowPackageHeader, ScriptSize) == 28);
static_assert(offsetof(TallowPackageHeader, DataSize) == 32);

inline constexpr char kTallowPackageSignature[4] = {'$', 'T', 'P', 'K'};
inline constexpr uint32_t kTallowCertificateSize = 524;
inline constexpr uint32_t kTallowCertificateFromEnd = 0x28000;
// The certificate's first 32 bytes: the SHA-256 digest of the package's
// header, script and data (the test signature's kind: it proves only that
// the bytes are the ones the builder made). The rest is not read.
inline constexpr uint32_t kTallowDigestSize = 32;

// What the firmware leaves at offset 0 of the Tallow memory after an IoTrap
// write.
struct __attribute__((packed)) TallowStatusBlock {
  uint16_t Status;          // 0: TALLOW_STATUS_*
  uint16_t AdditionalData;  // 2: the package's number in the run, from 1
  uint16_t TerminalLine;    // 4: the script line the firmware stopped at; 0
  uint8_t Flags;            // 6: kTallowFlagSecurity for a refused certificate
  uint8_t Reserved;         // 7
};
static_assert(sizeof(TallowStatusBlock) == 8);

enum : uint16_t {
  TALLOW_STATUS_DONE = 0,
  TALLOW_STATUS_BAD_PACKAGE = 1,  // no package header, or it does not fit the memory
  TALLOW_STATUS_BAD_CERTIFICATE = 2,
  TALLOW_STATUS_OUT_OF_RANGE = 3,   // the data lie past the flash
  TALLOW_STATUS_WINDOW_CLOSED = 4,  // no flash enable (SMI 0x20) before it
  TALLOW_STATUS_HOST_IO = 5,        // flash.bin cannot be written
  TALLOW_STATUS_BUSY = 6,           // the firmware could not take the package now
};
inline constexpr uint8_t kTallowFlagSecurity = 0x02;

// The UEFI variables of the Tallow mode.
inline constexpr char kTallowFlowVariable[] = "ZORTallowFlashFlow";
inline constexpr char kTallowNonBiosVariable[] = "ZORTallowNonBiosArea";
inline constexpr char kTallowSkipVariable[] = "ZorTallowFVSkipList";
