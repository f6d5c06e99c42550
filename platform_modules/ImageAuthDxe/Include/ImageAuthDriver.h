// The image security driver: it publishes the Security, Security2 and
// Deferred Image Load protocols, holds back images from outside the
// trusted volumes until the end of DXE, and judges every image through the
// handlers of its security management: the platform's device-path policy,
// the TPM measurement and, once the platform signals that the Secure Boot
// policy may be loaded, the signature check.
//
// The driver's state is one record that the firmware's entry keeps for the
// life of the boot; host tests run the same code against the DXE fake.
#pragma once

#include "DeferredImages.h"
#include "ImageOrigin.h"
#include "ImageVerify.h"
#include "KivBase.h"
#include "PiPei.h"
#include "SecurityManagement.h"
#include "UefiSecurity.h"
#include "UefiSystemTable.h"

inline constexpr EFI_GUID kSecureBootPolicySignalGuid = {
    0x3AA83745, 0x9454, 0x4F7A, {0xA7, 0xC0, 0x90, 0xDB, 0xD0, 0x2F, 0xAB, 0x8E}};
inline constexpr EFI_GUID kDevicePathPolicyProtocolGuid = {
    0x38D65EC3, 0x8F39, 0x4660, {0xB8, 0xA6, 0xF3, 0x6A, 0xA3, 0x92, 0x54, 0x75}};
inline constexpr EFI_GUID kTpmMeasureServiceProtocolGuid = {
    0x8C4C9A41, 0xBF56, 0x4627, {0x9E, 0x0A, 0xC8, 0x38, 0x6D, 0x66, 0x11, 0x5C}};
// Reported with the status code of a stopped boot.
inline constexpr EFI_GUID kImageAuthCallerId = {
    0xF80697E9, 0x7FD6, 0x4665, {0x86, 0x46, 0x88, 0xE3, 0x3E, 0xF7, 0x1D, 0xFC}};

// The platform's veto of images by device path. Slot 1 sets the verdict to
// 1 for a path it forbids.
struct DEVICE_PATH_POLICY_PROTOCOL {
  void* Reserved;
  EFI_STATUS(EFIAPI* CheckPath)
  (DEVICE_PATH_POLICY_PROTOCOL* self, const EFI_DEVICE_PATH_PROTOCOL* path, u32* verdict);
};
static_assert(offsetof(DEVICE_PATH_POLICY_PROTOCOL, CheckPath) == sizeof(void*));

// The platform's TPM measurement of images and of partition tables.
struct TPM_MEASURE_SERVICE_PROTOCOL {
  EFI_STATUS(EFIAPI* MeasurePeImage)
  (UINTN pcrHint, const void* image, UINTN imageSize, u64 imageAddress, u16 imageType, UINTN flags,
   const EFI_DEVICE_PATH_PROTOCOL* path);
  void* Reserved;
  EFI_STATUS(EFIAPI* MeasurePartitionTable)(EFI_BLOCK_IO_PROTOCOL* blockIo);
};
static_assert(offsetof(TPM_MEASURE_SERVICE_PROTOCOL, MeasurePartitionTable) == 2 * sizeof(void*));

// Dynamic PCD: measure the partition table even without the TCG protocol.
inline constexpr UINTN kPcdMeasurePartitionTable = 505;

// Security2 operation masks of the driver's own handlers.
inline constexpr u32 kCheckDevicePathPolicyMask = EFI_AUTH_OPERATION_VERIFY_IMAGE | EFI_AUTH_OPERATION_CONNECT_POLICY;
inline constexpr u32 kMeasureImageMask = EFI_AUTH_OPERATION_IMAGE_REQUIRED | EFI_AUTH_OPERATION_MEASURE_IMAGE;
// The operations FileAuthentication asks of the handlers: verify, defer,
// measure and connect policy.
inline constexpr u32 kFileAuthenticationOperations = 0xF;

// What only the firmware can do.
struct ImageAuthPlatform {
  void* Context;
  // Stops the boot for good (the firmware's pause loop). Required.
  void (*Halt)(void* context);
};

struct ImageAuthDriver {
  // The protocols the driver publishes; the handlers find the driver from
  // them.
  EFI_SECURITY_ARCH_PROTOCOL Security;
  EFI_SECURITY2_ARCH_PROTOCOL Security2;
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL DeferredImageLoad;

  EFI_SYSTEM_TABLE* SystemTable;
  EFI_BOOT_SERVICES* BootServices;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  ImageAuthPlatform Platform;

  SecurityManagement Library;
  ImageOriginServices OriginServices;
  ImageVerifyServices VerifyServices;
  TrustedVolumes Volumes;
  RomArea* Areas;  // pool, the ROM area table's records
  DeferredImageQueue Queue;
  ImageVerifier Verifier;

  EFI_HANDLE SecurityHandle;
  EFI_HANDLE DeferredHandle;
  EFI_EVENT ReadyToBootEvent;
  EFI_EVENT VolumeEvent;
  EFI_EVENT PolicyEvent;
  EFI_EVENT EndOfDxeEvent;
  EFI_EVENT ReadyToLockEvent;
  void* VolumeRegistration;
  void* PolicyRegistration;
  void* ReadyToLockRegistration;

  // The platform protocols, located once.
  bool PathPolicyLocated;
  DEVICE_PATH_POLICY_PROTOCOL* PathPolicy;
  bool TpmServiceLocated;
  TPM_MEASURE_SERVICE_PROTOCOL* TpmService;
};

// The driver's start: the library's constructor, then the entry; a failed
// entry closes what the constructor opened. A platform that has its image
// security already (a Security or Security2 protocol is installed: the
// driver was loaded after the boot had chosen its security) gets nothing of
// this driver: EFI_ALREADY_STARTED, nothing installed, nothing left open.
[[nodiscard]] EFI_STATUS StartImageAuthDriver(ImageAuthDriver* driver, EFI_HANDLE imageHandle,
                                              EFI_SYSTEM_TABLE* systemTable, ImageAuthPlatform platform);

// The constructor: the ROM area table, the trusted-volume tracking, the
// device-path policy and measurement handlers, and the wait for the Secure
// Boot policy signal.
[[nodiscard]] EFI_STATUS InitImageAuthLibrary(ImageAuthDriver* driver, EFI_SYSTEM_TABLE* systemTable,
                                              ImageAuthPlatform platform);
// The entry: the protocols, and the events of the end of DXE and of the
// SMM lock.
[[nodiscard]] EFI_STATUS InstallImageSecurityServices(ImageAuthDriver* driver);
// Closes the constructor's events and frees what it holds.
void CloseImageAuthLibrary(ImageAuthDriver* driver);

// The driver's Security2 handlers (the library calls them with the driver
// as context).
[[nodiscard]] EFI_STATUS CheckDevicePathPolicy(void* driver, u32 authenticationStatus,
                                               const EFI_DEVICE_PATH_PROTOCOL* file, const void* fileBuffer,
                                               UINTN fileSize, BOOLEAN bootPolicy);
[[nodiscard]] EFI_STATUS MeasureImageIntoTpm(void* driver, u32 authenticationStatus,
                                             const EFI_DEVICE_PATH_PROTOCOL* file, const void* fileBuffer,
                                             UINTN fileSize, BOOLEAN bootPolicy);
