// The NIC's device library under the FMP framework: it finds the Ethernet
// controller behind its PCI Express root port, checks the image's device id
// and NVM version against the device, and programs the NVM through a second
// firmware-management instance of its own (the NVM library does the
// programming). Every message goes through FmpFirmware.
#pragma once

#include "FmpFirmware.h"
#include "NicNvm.h"
#include "UefiFmp.h"
#include "UefiPciIo.h"

// The image type of the NIC's FMP payloads, the GUID of the inner instance
// and the vendor of its variables.
inline constexpr EFI_GUID NicFmpGuid = {0x6E36078B, 0x6B6F, 0x42BC, {0x98, 0x1E, 0x4C, 0x63, 0x9A, 0xFA, 0x4D, 0x6D}};
inline constexpr EFI_GUID kEfiPciIoProtocolGuid = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};

// The root port the controller sits behind, zero-terminated.
extern const u16 RootPortIdList[2];
// The controller maker's vendor id and the supported functions,
// zero-terminated; the last two are blank-flash parts (no valid NVM).
inline constexpr u16 kNicVendorId = 0xB4E1;
extern const u16 SupportedDeviceIdTable[14];
inline constexpr u16 kNicBlankFlashIds[] = {0x1A4B, 0x1A4C};

inline constexpr u64 kNicAdapterSignature = 0x67305250;  // "PR0g"
inline constexpr u32 kNicImageVersionOffset = 10;        // word 5
inline constexpr u32 kNicImageDeviceIdOffset = 26;       // word 0x0D
inline constexpr u32 kNicPciAttributesMask = 0x8700;     // I/O, memory, bus master, dual-address cycle
inline constexpr const char* kNicImageIdName = "UEFI x64 DXE CapsuleUpdate Driver";
inline constexpr const CHAR16 kNicVersionVariable[] = u"K740Version";

// One controller found. The instance is the second member so that a
// protocol pointer leads back to its context.
struct NicAdapterContext {
  EFI_HANDLE Handle;  // where the NIC FMP instance is installed (null before)
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL Fmp;
  EFI_PCI_IO_PROTOCOL* PciIo;
  u64 Signature;
  u8 ConfigSpace[256];
  NicHardware Hardware;  // the NVM library's view: BAR0, ids, NicNvmInfo
  NicServices Services;
  // The descriptor's names of the last GetImageInfo; the context owns them
  // (freed by the next call and by NicFreeContext).
  CHAR16* ImageIdName;
  CHAR16* VersionName;
};

// Frees the context and what it owns; the instance must not be installed.
void NicFreeContext(NicAdapterContext* context);

NicAdapterContext* NicContextFromFmp(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* fmp);

// The version text: the word's four hexadecimal digits, upper case, with a
// "." after the first and a "-" before the last ("1.A2-F" for 0x1A2F).
void NicVersionText(u16 version, char text[7]);

// The framework's device entry: programs the controller when the image is
// newer and meant for it. EFI_SUCCESS also when the image is not newer
// (nothing written); EFI_UNSUPPORTED when the image is for another device;
// EFI_NOT_FOUND without a controller; an NVM failure as EFI_ABORTED; the
// errors of the firmware's services. The progress function and the capsule
// version are not used; the last-attempt status is left to the framework.
EFI_STATUS FmpDeviceSetImageWithStatus(const void* image, UINTN imageSize, const void* vendorCode,
                                       EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS progress, u32 capsuleFwVersion,
                                       CHAR16** abortReason, u32* lastAttemptStatus);

// Finds the controller among the handles (the first function after the root
// port in handle order) and fills the context. EFI_SUCCESS, EFI_ABORTED
// (null arguments), EFI_NOT_FOUND, EFI_DEVICE_ERROR (the flash cannot be
// set up), or the failed PCI I/O call's status.
EFI_STATUS InitSpecficAdapterHandle(const UINTN* handleCount, const EFI_HANDLE* handles, u16 rootPortId,
                                    NicAdapterContext* context);

// Fills the instance and installs it on a new handle under NicFmpGuid.
EFI_STATUS InitFirmwareManagementProtocol(NicAdapterContext* context);

EFI_STATUS EFIAPI NicFmpGetImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* self, UINTN* imageInfoSize,
                                     EFI_FIRMWARE_IMAGE_DESCRIPTOR* imageInfo, u32* descriptorVersion,
                                     u8* descriptorCount, UINTN* descriptorSize, u32* packageVersion,
                                     CHAR16** packageVersionName);
EFI_STATUS EFIAPI NicFmpCheckImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* self, u8 imageIndex, const void* image,
                                   UINTN imageSize, u32* imageUpdatable);
EFI_STATUS EFIAPI NicFmpSetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* self, u8 imageIndex, const void* image,
                                 UINTN imageSize, const void* vendorCode,
                                 EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS progress, CHAR16** abortReason);

// Whether a controller of the table sits behind the root port (the driver's
// entry installs nothing without one). Reads configuration space only.
bool NicControllerPresent();
