// The image-load security interfaces of the DXE phase (the Security and
// Security2 architectural protocols, the Deferred Image Load protocol) and
// the standard protocols, event groups and HOBs the image security driver
// consumes, laid out as the firmware lays them out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PiHob.h"
#include "UefiBaseTypes.h"
#include "UefiImageSecurity.h"

struct EFI_SECURITY_ARCH_PROTOCOL;
struct EFI_SECURITY2_ARCH_PROTOCOL;
struct EFI_DEFERRED_IMAGE_LOAD_PROTOCOL;

struct EFI_SECURITY_ARCH_PROTOCOL {
  EFI_STATUS(EFIAPI* FileAuthenticationState)
  (const EFI_SECURITY_ARCH_PROTOCOL* self, uint32_t authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* file);
};

struct EFI_SECURITY2_ARCH_PROTOCOL {
  EFI_STATUS(EFIAPI* FileAuthentication)
  (const EFI_SECURITY2_ARCH_PROTOCOL* self, const EFI_DEVICE_PATH_PROTOCOL* file, void* fileBuffer, UINTN fileSize,
   BOOLEAN bootPolicy);
};

struct EFI_DEFERRED_IMAGE_LOAD_PROTOCOL {
  EFI_STATUS(EFIAPI* GetImageInfo)
  (EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* self, UINTN imageIndex, EFI_DEVICE_PATH_PROTOCOL** imageDevicePath, void** image,
   UINTN* imageSize, BOOLEAN* bootOption);
};

// Operations of a Security2 handler (EFI_AUTH_OPERATION bits).
inline constexpr uint32_t EFI_AUTH_OPERATION_VERIFY_IMAGE = 0x01;
inline constexpr uint32_t EFI_AUTH_OPERATION_DEFER_IMAGE_LOAD = 0x02;
inline constexpr uint32_t EFI_AUTH_OPERATION_MEASURE_IMAGE = 0x04;
inline constexpr uint32_t EFI_AUTH_OPERATION_CONNECT_POLICY = 0x08;
inline constexpr uint32_t EFI_AUTH_OPERATION_AUTHENTICATION_STATE = 0x10;
inline constexpr uint32_t EFI_AUTH_OPERATION_IMAGE_REQUIRED = 0x80000000;
inline constexpr uint32_t EFI_AUTH_OPERATION_MASK = 0x1F;

// The firmware's status code report (EFI_STATUS_CODE_RUNTIME_PROTOCOL).
struct EFI_STATUS_CODE_PROTOCOL {
  EFI_STATUS(EFIAPI* ReportStatusCode)
  (uint32_t type, uint32_t value, uint32_t instance, const EFI_GUID* callerId, const void* data);
};

struct EFI_BLOCK_IO_MEDIA {
  uint32_t MediaId;        // offset 0
  BOOLEAN RemovableMedia;  // offset 4
  BOOLEAN MediaPresent;    // offset 5
};
static_assert(offsetof(EFI_BLOCK_IO_MEDIA, RemovableMedia) == 4);

// Only the media of block I/O are read.
struct EFI_BLOCK_IO_PROTOCOL {
  uint64_t Revision;
  EFI_BLOCK_IO_MEDIA* Media;
};
struct EFI_BLOCK_IO2_PROTOCOL {
  EFI_BLOCK_IO_MEDIA* Media;
};
static_assert(offsetof(EFI_BLOCK_IO_PROTOCOL, Media) == 8);

struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL {
  void* GetAttributes;
  void* SetAttributes;
  EFI_STATUS(EFIAPI* GetPhysicalAddress)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* self, uint64_t* address);
  void* GetBlockSize;
  void* Read;
  void* Write;
  void* EraseBlocks;
  EFI_HANDLE ParentHandle;
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, GetPhysicalAddress) == 2 * sizeof(void*));
static_assert(offsetof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, ParentHandle) == 7 * sizeof(void*));

// The FvLength of a firmware volume header, from the volume's start.
inline constexpr uint32_t kFirmwareVolumeLengthOffset = 32;

struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
  void* ConvertDeviceNodeToText;
  // A pool string the caller frees; null when it cannot be made.
  CHAR16*(EFIAPI* ConvertDevicePathToText)(const EFI_DEVICE_PATH_PROTOCOL* path, BOOLEAN displayOnly,
                                           BOOLEAN allowShortcuts);
};

// Volumes that PEI found (FV2) or extracted from a file of another volume
// (FV3).
inline constexpr uint16_t EFI_HOB_TYPE_FV2 = 0x0009;
inline constexpr uint16_t EFI_HOB_TYPE_FV3 = 0x000C;
#pragma pack(push, 1)
struct EFI_HOB_FIRMWARE_VOLUME2 {
  EFI_HOB_GENERIC_HEADER Header;  // offset 0
  uint64_t BaseAddress;           // offset 8
  uint64_t Length;                // offset 16
  EFI_GUID FvName;                // offset 24
  EFI_GUID FileName;              // offset 40
};
struct EFI_HOB_FIRMWARE_VOLUME3 {
  EFI_HOB_GENERIC_HEADER Header;  // offset 0
  uint64_t BaseAddress;           // offset 8
  uint64_t Length;                // offset 16
  uint32_t AuthenticationStatus;  // offset 24
  BOOLEAN ExtractedFv;            // offset 28
  uint8_t Reserved[3];            // the GUID's alignment in the firmware's layout
  EFI_GUID FvName;                // offset 32
  EFI_GUID FileName;              // offset 48
};
#pragma pack(pop)
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME2) == 56);
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME3) == 64);
static_assert(offsetof(EFI_HOB_FIRMWARE_VOLUME3, FvName) == 32);

inline constexpr EFI_GUID EFI_SECURITY_ARCH_PROTOCOL_GUID = {
    0xA46423E3, 0x4617, 0x49F1, {0xB9, 0xFF, 0xD1, 0xBF, 0xA9, 0x11, 0x58, 0x39}};
inline constexpr EFI_GUID EFI_SECURITY2_ARCH_PROTOCOL_GUID = {
    0x94AB2F58, 0x1438, 0x4EF1, {0x91, 0x52, 0x18, 0x94, 0x1A, 0x3A, 0x0E, 0x68}};
inline constexpr EFI_GUID EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID = {
    0x15853D7C, 0x3DDF, 0x43E0, {0xA1, 0xCB, 0xEB, 0xF8, 0x5B, 0x8F, 0x87, 0x2C}};
inline constexpr EFI_GUID EFI_END_OF_DXE_EVENT_GROUP_GUID = {
    0x02CE967A, 0xDD7E, 0x4FFC, {0x9E, 0xE7, 0x81, 0x0C, 0xF0, 0x47, 0x08, 0x80}};
inline constexpr EFI_GUID EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID = {
    0x60FF8964, 0xE906, 0x41D0, {0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E}};
inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID = {
    0x8F644FA9, 0xE850, 0x4DB1, {0x9C, 0xE2, 0x0B, 0x44, 0x69, 0x8E, 0x8D, 0xA4}};
inline constexpr EFI_GUID EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID = {
    0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};
inline constexpr EFI_GUID EFI_TCG_PROTOCOL_GUID = {
    0xF541796D, 0xA62E, 0x4954, {0xA7, 0x75, 0x95, 0x84, 0xF6, 0x1B, 0x9C, 0xDD}};
inline constexpr EFI_GUID EFI_PCD_PROTOCOL_GUID = {
    0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};
inline constexpr EFI_GUID EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID = {
    0x8B843E20, 0x8132, 0x4852, {0x90, 0xCC, 0x55, 0x1A, 0x4E, 0x4A, 0x7F, 0x1C}};
