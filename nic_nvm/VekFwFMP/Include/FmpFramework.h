// The FMP framework of the NIC driver: the standard firmware management
// protocol (descriptor version 4) in front of a device library. SetImage
// authenticates the image (monotonic count and a PKCS#7 signature over the
// payload and the count, in a WIN_CERTIFICATE_UEFI_GUID), reads the "MSS1"
// payload header, refuses versions below the lowest supported one, asks the
// platform's system checks, hands the rest to the device library, and
// records the outcome in its variables ("FmpVersion", "FmpLsv",
// "LastAttemptStatus", "LastAttemptVersion", "FmpState", vendor: the image
// type). At the lock event it locks those variables and refuses further
// updates, unless the platform's policy says not to lock.
#pragma once

#include "FmpCrypto.h"
#include "FmpFirmware.h"
#include "UefiFmp.h"

// The payload header after the authentication.
#pragma pack(push, 1)
struct FmpPayloadHeader {
  u32 Signature;               // offset 0: "MSS1"
  u32 HeaderSize;              // offset 4: the image starts here
  u32 FwVersion;               // offset 8
  u32 LowestSupportedVersion;  // offset 12
};
// What the framework keeps in "FmpState".
struct FmpControllerState {
  u32 Version;                 // offset 0
  u32 LowestSupportedVersion;  // offset 4
  u32 LastAttemptStatus;       // offset 8
  u32 LastAttemptVersion;      // offset 12
};
#pragma pack(pop)
static_assert(sizeof(FmpPayloadHeader) == 16);
static_assert(sizeof(FmpControllerState) == 16);
inline constexpr u32 kFmpPayloadSignature = 0x3153534D;  // "MSS1"

struct FmpFrameworkConfig {
  EFI_GUID ImageTypeId;
  const char* ImageIdName;
  EFI_GUID LockEventGroup;
  u32 ProgressColor;  // 0xRRGGBB of the platform's progress bar (carried, no bar is drawn here)
  // The trust anchor as the build stores it (FmpAnchorCertificate).
  const u8* TrustAnchor;
  u64 TrustAnchorSize;
  // The device library's entry (FmpDeviceSetImageWithStatus's contract).
  EFI_STATUS(*SetImageWithStatus)
  (const void* image, UINTN imageSize, const void* vendorCode, EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS progress,
   u32 capsuleFwVersion, CHAR16** abortReason, u32* lastAttemptStatus);
  // The platform's policy: whether to lock at the lock event; the power,
  // thermal and environment checks before an update (true: go on).
  bool (*LockRequired)();
  bool (*CheckPower)();
  bool (*CheckThermal)();
  bool (*CheckEnvironment)();
};

struct FmpFramework {
  u64 Signature;
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL Fmp;
  EFI_HANDLE Handle;
  const FmpFrameworkConfig* Config;
  FmpPkcs7Verifier Verifier;
  EFI_EVENT LockEvent;  // null when the policy said not to lock
  bool Locked;
  CHAR16* ImageIdName;
  CHAR16* VersionName;
};

// Takes the lock decision, arms the lock event when it says so, and
// installs the standard FMP instance on a new handle. EFI_SUCCESS,
// EFI_OUT_OF_RESOURCES, or the failed service's status (nothing installed).
EFI_STATUS FmpFrameworkInstall(const FmpFrameworkConfig* config, FmpPkcs7Verifier verifier, FmpFramework** framework);
// Uninstalls the instance, closes the lock event and frees the framework.
EFI_STATUS FmpFrameworkUninstall(FmpFramework* framework);

// The checks SetImage and CheckImage share: authentication, then the
// payload header and the version. On success image and size name the
// device's image behind the header. EFI_SECURITY_VIOLATION (authentication),
// EFI_ABORTED (header or version), EFI_OUT_OF_RESOURCES; lastAttemptStatus
// and imageUpdatable say why.
EFI_STATUS FmpCheckTheImage(FmpFramework* framework, const void* image, UINTN imageSize, const u8** deviceImage,
                            UINTN* deviceImageSize, FmpPayloadHeader* header, u32* lastAttemptStatus,
                            u32* imageUpdatable);
