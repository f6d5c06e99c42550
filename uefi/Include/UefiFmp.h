// The firmware management protocol, its image descriptor, the
// authentication record in front of an authenticated image, and the
// PKCS#7 verification protocol, laid out as the firmware lays them out.
// Shared by the NIC driver and the firmware modules that apply FMP
// capsules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "UefiBaseTypes.h"
#include "UefiCertificates.h"

// The descriptor of version 4: ImageTypeId keeps the 4-byte alignment of
// its first field, so explicit bytes stand where the firmware's compiler
// pads after ImageIndex.
struct EFI_FIRMWARE_IMAGE_DESCRIPTOR {
  uint8_t ImageIndex;                    // offset 0
  uint8_t Reserved[3];                   // offset 1
  EFI_GUID ImageTypeId;                  // offset 4
  uint64_t ImageId;                      // offset 24 (x64)
  CHAR16* ImageIdName;                   // offset 32
  uint32_t Version;                      // offset 40
  CHAR16* VersionName;                   // offset 48
  UINTN Size;                            // offset 56
  uint64_t AttributesSupported;          // offset 64
  uint64_t AttributesSetting;            // offset 72
  uint64_t Compatibilities;              // offset 80
  uint32_t LowestSupportedImageVersion;  // offset 88 (version 2 on)
  uint32_t LastAttemptVersion;           // offset 92 (version 3 on)
  uint32_t LastAttemptStatus;            // offset 96
  uint64_t HardwareInstance;             // offset 104
  void* Dependencies;                    // offset 112 (version 4)
};
#if UINTPTR_MAX == UINT64_MAX
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageTypeId) == 4);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, ImageId) == 24);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, Version) == 40);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, LowestSupportedImageVersion) == 88);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_DESCRIPTOR, HardwareInstance) == 104);
static_assert(sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR) == 120);
#endif

inline constexpr uint32_t EFI_FIRMWARE_IMAGE_DESCRIPTOR_VERSION = 4;

inline constexpr uint64_t IMAGE_ATTRIBUTE_IMAGE_UPDATABLE = 0x1;
inline constexpr uint64_t IMAGE_ATTRIBUTE_RESET_REQUIRED = 0x2;
inline constexpr uint64_t IMAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED = 0x4;
inline constexpr uint64_t IMAGE_ATTRIBUTE_IN_USE = 0x8;

// CheckImage's verdict.
inline constexpr uint32_t IMAGE_UPDATABLE_VALID = 0x1;
inline constexpr uint32_t IMAGE_UPDATABLE_INVALID = 0x2;
inline constexpr uint32_t IMAGE_UPDATABLE_INVALID_TYPE = 0x4;
inline constexpr uint32_t IMAGE_UPDATABLE_INVALID_OLD = 0x8;

// LastAttemptStatus values.
inline constexpr uint32_t LAST_ATTEMPT_STATUS_SUCCESS = 0;
inline constexpr uint32_t LAST_ATTEMPT_STATUS_ERROR_UNSUCCESSFUL = 1;
inline constexpr uint32_t LAST_ATTEMPT_STATUS_ERROR_INSUFFICIENT_RESOURCES = 2;
inline constexpr uint32_t LAST_ATTEMPT_STATUS_ERROR_INCORRECT_VERSION = 3;
inline constexpr uint32_t LAST_ATTEMPT_STATUS_ERROR_INVALID_FORMAT = 4;
inline constexpr uint32_t LAST_ATTEMPT_STATUS_ERROR_AUTH_ERROR = 5;
inline constexpr uint32_t LAST_ATTEMPT_STATUS_ERROR_PWR_EVT_AC = 6;

using EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS = EFI_STATUS(EFIAPI*)(UINTN completion);

struct EFI_FIRMWARE_MANAGEMENT_PROTOCOL {
  EFI_STATUS(EFIAPI* GetImageInfo)
  (EFI_FIRMWARE_MANAGEMENT_PROTOCOL* self, UINTN* imageInfoSize, EFI_FIRMWARE_IMAGE_DESCRIPTOR* imageInfo,
   uint32_t* descriptorVersion, uint8_t* descriptorCount, UINTN* descriptorSize, uint32_t* packageVersion,
   CHAR16** packageVersionName);
  EFI_STATUS(EFIAPI* GetImage)
  (EFI_FIRMWARE_MANAGEMENT_PROTOCOL* self, uint8_t imageIndex, void* image, UINTN* imageSize);
  EFI_STATUS(EFIAPI* SetImage)
  (EFI_FIRMWARE_MANAGEMENT_PROTOCOL* self, uint8_t imageIndex, const void* image, UINTN imageSize,
   const void* vendorCode, EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS progress, CHAR16** abortReason);
  EFI_STATUS(EFIAPI* CheckImage)
  (EFI_FIRMWARE_MANAGEMENT_PROTOCOL* self, uint8_t imageIndex, const void* image, UINTN imageSize,
   uint32_t* imageUpdatable);
  EFI_STATUS(EFIAPI* GetPackageInfo)
  (EFI_FIRMWARE_MANAGEMENT_PROTOCOL* self, uint32_t* packageVersion, CHAR16** packageVersionName,
   uint32_t* packageVersionNameMaxLen, uint64_t* attributesSupported, uint64_t* attributesSetting);
  EFI_STATUS(EFIAPI* SetPackageInfo)
  (EFI_FIRMWARE_MANAGEMENT_PROTOCOL* self, const void* image, UINTN imageSize, const void* vendorCode,
   uint32_t packageVersion, const CHAR16* packageVersionName);
};
static_assert(sizeof(EFI_FIRMWARE_MANAGEMENT_PROTOCOL) == 6 * sizeof(void*));

inline constexpr EFI_GUID kEfiFirmwareManagementProtocolGuid = {
    0x86C77A67, 0x0B97, 0x4633, {0xA1, 0x87, 0x49, 0x10, 0x4D, 0x06, 0x68, 0x5B}};

// In front of an authenticated image: the monotonic count and a
// WIN_CERTIFICATE_UEFI_GUID whose data is a detached PKCS#7 signature over
// the payload followed by the count (8 bytes, little-endian).
#pragma pack(push, 1)
struct EFI_FIRMWARE_IMAGE_AUTHENTICATION {
  uint64_t MonotonicCount;             // offset 0
  WIN_CERTIFICATE_UEFI_GUID AuthInfo;  // offset 8
};
#pragma pack(pop)
static_assert(sizeof(EFI_FIRMWARE_IMAGE_AUTHENTICATION) == 32);
static_assert(offsetof(EFI_FIRMWARE_IMAGE_AUTHENTICATION, AuthInfo) == 8);

// The platform's PKCS#7 check. AllowedDb is a null-terminated array of
// signature lists; an X.509 list holds DER certificates.
struct EFI_PKCS7_VERIFY_PROTOCOL {
  EFI_STATUS(EFIAPI* VerifyBuffer)
  (EFI_PKCS7_VERIFY_PROTOCOL* self, const void* signedData, UINTN signedDataSize, const void* inData, UINTN inDataSize,
   EFI_SIGNATURE_LIST** allowedDb, EFI_SIGNATURE_LIST** revokedDb, EFI_SIGNATURE_LIST** timeStampDb, void* content,
   UINTN* contentSize);
  void* VerifySignature;
};

inline constexpr EFI_GUID kEfiPkcs7VerifyProtocolGuid = {
    0x47889FB2, 0xD671, 0x4FAB, {0xA0, 0xCA, 0xDF, 0x0E, 0x44, 0xDF, 0x70, 0xD6}};
