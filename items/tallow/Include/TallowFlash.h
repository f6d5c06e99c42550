// The firmware's protected update interface at work: packages placed in its
// Tallow memory and triggered through the IoTrap port, the module-by-module
// flash loop with its progress lines, and the whole-image requests
// (capsule, recovery, runtime, OEM capsule) of the Tallow requests.
#pragma once

#include "KivCore.h"
#include "SecureFlashRecords.h"
#include "TallowHardware.h"

// The SMI values that open and close the firmware's flash window around
// the packages.
inline constexpr u8 kTallowFlashOpenSmi = 0x20;
inline constexpr u8 kTallowFlashCloseSmi = 0x24;
// The pieces the whole-image requests upload.
inline constexpr u32 kTallowPieceSize = 0x8800;

// The session's operation types and ROM sections of the whole-image requests.
enum : u8 {
  TALLOW_REQUEST_RECOVERY = 1,
  TALLOW_REQUEST_CAPSULE = 2,
  TALLOW_REQUEST_RUNTIME = 3,
};
enum : u32 {
  TALLOW_SECTION_BOOT_BLOCK = 0,
  TALLOW_SECTION_MAIN_BLOCK = 1,
  TALLOW_SECTION_NVRAM = 2,
  TALLOW_SECTION_OEM = 3,
};

// The run of the Tallow update mode as the flash side reads it.
struct TallowRunState {
  QueueItemList* Queue;  // the queue handed to the execute pass
  u32 SectionFlags;      // bit n: ROM section n (TALLOW_SECTION_*)
  u8 Quiet;              // "/Q": no key is waited for before the power-off
};
extern TallowRunState gTallowRun;
void ResetTallowRunState();

// Places the package in the Tallow memory of gTallowNvs (PlaceTallowPackage)
// unless the body does not begin as a package header does
// (IsTallowPackageLead), and returns the status the firmware leaves or
// kTallowStatusNotPlaced.
TallowStatus SubmitTallowPackage(const u8* body, u32 bodySize, const u8* certificate, u32 certificateSize,
                                 u8 withCertificate, u8 trigger);

// True when a QZ module may be flashed: with a KTTS value above 1 the
// firmware's active answer, else when the QZ interface's PCI function (bus
// 0, device 22, function 0) does not answer.
u8 IsQzFlashAllowed();

// The selected and present rows of the run's image, package by package,
// between the flash-window SMIs, with the before- and after-flash option
// items around them. KIV_SUCCESS, KIV_ERR_TALLOW_QZ_UNSUPPORTED,
// KIV_ERR_TALLOW_RUNTIME_FLASH, or an option item's status. The window is
// closed again on every path that opened it.
[[nodiscard]] KivStatus FlashTallowModules();

// Adds a section to a session block.
void AddTallowSessionSection(FlashSessionBlock* block, u8 kind, u32 section, const char* name, u32 size);
// The image in pieces of kTallowPieceSize; 1 when the firmware took them
// all, 0 at the first refused piece.
u8 UploadTallowImage(const u8* image, u32 size);

// The image as a recovery, capsule or runtime request. KIV_SUCCESS,
// KIV_ERR_TALLOW_LOAD_IMAGE or KIV_ERR_TALLOW_VERIFY; recovery and capsule
// end with the machine switched off (after a key unless quiet).
[[nodiscard]] KivStatus RunTallowCapsuleUpdate(u8 mode);
// The file as an OEM capsule, then the power-off as above.
[[nodiscard]] KivStatus RunTallowOemCapsule();
