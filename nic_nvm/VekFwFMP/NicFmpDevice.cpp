// The NIC driver's device library: the controller found behind its root
// port, and the FMP instance's image info, check and set over the NVM library.
#include "ByteReader.h"
#include "KivString.h"
#include "NicFmp.h"
#include "NicNvmUpdate.h"

// Zero-terminated, so the loop in FmpDeviceSetImageWithStatus and NicControllerPresent walks one
// root port (0x7A3C) and stops at the 0.
const u16 RootPortIdList[2] = {0x7A3C, 0};
// Scanned by InTable up to its terminating 0. The two blank-flash ids 0x1A4B and 0x1A4C are in
// this table too, so a blank part still passes LocateController's check.
const u16 SupportedDeviceIdTable[14] = {0x1A40, 0x1A41, 0x1A42, 0x1A43, 0x1A44, 0x1A45, 0x1A46,
                                        0x1A47, 0x1A48, 0x1A49, 0x1A4A, 0x1A4B, 0x1A4C, 0};

namespace {

// 64 dwords are 256 bytes: the whole ConfigSpace array of the context, filled by one Pci.Read.
constexpr u32 kConfigDwords = 64;
// Written to NicReg::kSetup as the last step of InitSpecficAdapterHandle; a failed write fails the
// whole setup with EFI_DEVICE_ERROR.
constexpr u32 kNicSetupValue = 0x20C7;
// The only image index this device reports in GetImageInfo and passes to its inner SetImage.
constexpr u8 kNicImageIndex = 1;
constexpr UINTN kUpdateAttribute = 0x0E;  // yellow on black
constexpr UINTN kFlashAttribute = 0x02;   // green on black
// Reported as both the supported and the current attributes, so callers see an updatable image
// that needs authentication and a reset.
constexpr u64 kNicAttributes =
    IMAGE_ATTRIBUTE_IMAGE_UPDATABLE | IMAGE_ATTRIBUTE_RESET_REQUIRED | IMAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED;
constexpr u32 kNicDescriptorVersion = 1;
// Non-volatile and boot-time only: the version record is not visible through runtime services
// after boot.
constexpr u32 kNicVariableAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Linear search of a zero-terminated table; an id of 0 can never match because the terminator ends
// the loop first.
bool InTable(const u16* table, u16 id) {
  for (; *table != 0; table++) {
    if (*table == id) {
      return true;
    }
  }
  return false;
}

// Walks the fixed-size kNicBlankFlashIds array, which has no terminator, so every entry is
// compared.
bool BlankFlashPart(u16 id) {
  for (u16 blank : kNicBlankFlashIds) {
    if (blank == id) {
      return true;
    }
  }
  return false;
}

// The words the checks compare; false when the image is too short to hold them.
bool ImageWords(const void* image, UINTN size, u16* version, u16* deviceId) {
  ByteReader reader(image, size);
  return reader.ReadU16(kNicImageVersionOffset, version) && reader.ReadU16(kNicImageDeviceIdOffset, deviceId);
}

// The four adapters below let the NVM library stall and write to the console through the firmware;
// the context argument is unused because each one goes through gFmpFirmware.
void ServiceStall(void*, u32 microseconds) { (void)FmpBootServices()->Stall(microseconds); }
void ServicePrint(void*, const char* text) { FmpConsole("%s", text); }
void ServiceClear(void*) { FmpConsoleClear(); }
void ServiceAttribute(void*, u32 attribute) { FmpConsoleAttribute(attribute); }

// Little-endian read of the configuration copy: bytes 0x40, 0x1A at offset 2 give device id
// 0x1A40. Offset + 1 must stay below 256.
u16 ConfigWord(const NicAdapterContext* context, u32 offset) {
  return static_cast<u16>(context->ConfigSpace[offset] | context->ConfigSpace[offset + 1] << 8);
}

// The package and image-read operations of the inner instance are not offered; each answers
// EFI_UNSUPPORTED.
EFI_STATUS EFIAPI Unsupported() { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI NicFmpGetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, u8, void*, UINTN*) { return Unsupported(); }
EFI_STATUS EFIAPI NicFmpGetPackageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, u32*, CHAR16**, u32*, u64*, u64*) {
  return Unsupported();
}
EFI_STATUS EFIAPI NicFmpSetPackageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, const void*, UINTN, const void*, u32,
                                       const CHAR16*) {
  return Unsupported();
}

// Rewrites the version variable only when it does not hold the version
// already: GetImageInfo is asked often, and each write wears the NVRAM.
void RecordVersion(u16 version) {
  // If the stored variable is larger than two bytes, GetVariable fails with a too-small buffer. It
  // then counts as different and is overwritten with the two-byte value.
  u16 stored = 0;
  UINTN size = sizeof(stored);
  EFI_STATUS status = FmpRuntimeServices()->GetVariable(kNicVersionVariable, &NicFmpGuid, nullptr, &size, &stored);
  if (!EfiError(status) && size == sizeof(stored) && stored == version) {
    return;
  }
  (void)FmpRuntimeServices()->SetVariable(kNicVersionVariable, &NicFmpGuid, kNicVariableAttributes, sizeof(version),
                                          &version);
}

}  // namespace

NicAdapterContext* NicContextFromFmp(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* fmp) {
  // Valid only for a pointer to the Fmp member of a NicAdapterContext, which is how
  // InitFirmwareManagementProtocol publishes it; the callbacks rely on this to reach the
  // controller's state.
  return reinterpret_cast<NicAdapterContext*>(reinterpret_cast<u8*>(fmp) - offsetof(NicAdapterContext, Fmp));
}

// The instance must already be uninstalled: after this, a protocol pointer into the freed context
// would dangle.
void NicFreeContext(NicAdapterContext* context) {
  if (context == nullptr) {
    return;
  }
  FmpFreePool(context->ImageIdName);
  FmpFreePool(context->VersionName);
  FmpFreePool(context);
}

// text needs room for 7 chars; every digit is a single nibble, so the output always has the same
// length, e.g. 0x0203 gives "0.20-3".
void NicVersionText(u16 version, char text[7]) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  text[0] = kDigits[(version >> 12) & 0xF];
  text[1] = '.';
  text[2] = kDigits[(version >> 8) & 0xF];
  text[3] = kDigits[(version >> 4) & 0xF];
  text[4] = '-';
  text[5] = kDigits[version & 0xF];
  text[6] = 0;
}

namespace {

// The walk over the PCI functions in handle order: the controller is the
// function right behind the root port. Fills the context's PCI I/O,
// configuration copy and ids.
EFI_STATUS LocateController(UINTN handleCount, const EFI_HANDLE* handles, u16 rootPortId, NicAdapterContext* context) {
  // rootPortSeen is set on the function whose device id equals rootPortId; the next function that
  // yields a PCI I/O interface is then judged and the walk ends either way. A handle without PCI
  // I/O is skipped and does not reset the flag.
  bool rootPortSeen = false;
  bool found = false;
  for (UINTN index = 0; index < handleCount; index++) {
    void* interface = nullptr;
    EFI_STATUS status = FmpBootServices()->HandleProtocol(handles[index], &kEfiPciIoProtocolGuid, &interface);
    if (EfiError(status)) {
      FmpConsole("HandleProtocol of gEfiPciIoProtocolGuid failed, Status=%r\n", status);
      continue;
    }
    // PciIo and the ids are overwritten for every handle read, so after a failed walk they
    // describe the last function read, not a controller.
    context->PciIo = static_cast<EFI_PCI_IO_PROTOCOL*>(interface);
    // A failed configuration read ends the whole search with that status instead of skipping the
    // handle.
    status = context->PciIo->Pci.Read(context->PciIo, EfiPciIoWidthUint32, 0, kConfigDwords, context->ConfigSpace);
    if (EfiError(status)) {
      FmpConsole("Pci.Read failed, Status=%r\n", status);
      FmpConsole("No Brenhill Supported device was found\n");
      return status;
    }
    NicHardware& hw = context->Hardware;
    hw.VendorId = ConfigWord(context, 0x00);
    hw.DeviceId = ConfigWord(context, 0x02);
    // BAR0 is the dword at offset 0x10, built from its low word and its high word at 0x12.
    hw.Bar0 = static_cast<u32>(ConfigWord(context, 0x10) | static_cast<u32>(ConfigWord(context, 0x12)) << 16);
    if (rootPortSeen) {
      // Only this one function is checked; if it has another vendor or an unlisted device id, the
      // result is EFI_NOT_FOUND even when a matching function comes later.
      found = hw.VendorId == kNicVendorId && InTable(SupportedDeviceIdTable, hw.DeviceId);
      break;
    }
    rootPortSeen = hw.DeviceId == rootPortId;
  }
  if (!found) {
    FmpConsole("No Brenhill Supported device was found\n");
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS InitSpecficAdapterHandle(const UINTN* handleCount, const EFI_HANDLE* handles, u16 rootPortId,
                                    NicAdapterContext* context) {
  // Null arguments are reported as EFI_ABORTED, not EFI_INVALID_PARAMETER, as the header's
  // contract states.
  if (context == nullptr || handles == nullptr || handleCount == nullptr) {
    FmpConsole("Received invalid arguments");
    FmpConsole("No Brenhill Supported device was found\n");
    return EFI_ABORTED;
  }
  EFI_STATUS located = LocateController(*handleCount, handles, rootPortId, context);
  if (EfiError(located)) {
    return located;
  }

  EFI_PCI_IO_PROTOCOL* pciIo = context->PciIo;
  // The services and hardware view point back into the context itself, so the context must stay in
  // place while the NVM library uses them.
  context->Services = {.Context = context,
                       .Stall = ServiceStall,
                       .Print = ServicePrint,
                       .ClearConsole = ServiceClear,
                       .SetConsoleAttribute = ServiceAttribute};
  context->Hardware.PciIo = pciIo;
  context->Hardware.Services = &context->Services;
  u64 supported = 0;
  // The PCI functions to enable are limited to those the device reports as supported, masked to
  // I/O, memory, bus master and dual-address cycle.
  EFI_STATUS status = pciIo->Attributes(pciIo, EfiPciIoAttributeOperationSupported, 0, &supported);
  if (EfiError(status)) {
    FmpConsole("Attributes get failed, Status=%r\n", status);
    return status;
  }
  status = pciIo->Attributes(pciIo, EfiPciIoAttributeOperationEnable, supported & kNicPciAttributesMask, nullptr);
  // A failure to enable the attributes is only logged; setup goes on to the flash queries.
  if (EfiError(status)) {
    FmpConsole("Failed to set PCI command, Status = %r\n", status);
  }

  // Without the programming mode and the flash size nothing that follows
  // could program the device safely, so these failures are errors.
  NicNvmInfo& info = context->Hardware.NvmInfo;
  if (GetFlashProgrammingMode(&context->Hardware, &info.ProgrammingMode) != kNicSuccess) {
    FmpConsole("Failed to get flash programming mode\n");
    return EFI_DEVICE_ERROR;
  }
  // A blank part has no valid NVM to report its size, so the largest image size is assumed.
  if (info.ProgrammingMode == kNicModeBlank) {
    info.FlashSize = kNicMaxImage;
  } else if (GetFlashSize(&context->Hardware, &info.FlashSize) != kNicSuccess) {
    return EFI_DEVICE_ERROR;
  }
  if (NicWriteRegister(&context->Hardware, NicReg::kSetup, kNicSetupValue) != kNicSuccess) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS InitFirmwareManagementProtocol(NicAdapterContext* context) {
  // The signature marks the context as holding a live instance; NicContextFromFmp itself does not
  // check it.
  context->Signature = kNicAdapterSignature;
  context->Fmp = {.GetImageInfo = NicFmpGetImageInfo,
                  .GetImage = NicFmpGetImage,
                  .SetImage = NicFmpSetImage,
                  .CheckImage = NicFmpCheckImage,
                  .GetPackageInfo = NicFmpGetPackageInfo,
                  .SetPackageInfo = NicFmpSetPackageInfo};
  // A null handle makes InstallProtocolInterface create a new handle for the instance.
  context->Handle = nullptr;
  EFI_STATUS status =
      FmpBootServices()->InstallProtocolInterface(&context->Handle, &NicFmpGuid, EFI_NATIVE_INTERFACE, &context->Fmp);
  if (EfiError(status)) {
    FmpConsole("Installing FMP failed, Status = %r\n", status);
    // Reset on failure so the caller's uninstall step, which tests Handle, does nothing.
    context->Handle = nullptr;
  }
  return status;
}

EFI_STATUS FmpDeviceSetImageWithStatus(const void* image, UINTN imageSize, const void* vendorCode,
                                       EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS progress, u32,
                                       CHAR16** abortReason, u32*) {
  // The capsule version and the last-attempt pointer are unnamed and never touched; the framework
  // records the outcome itself.
  FmpDebug("FmpDeviceSetImageWithStatus - Start\n");
  UINTN handleCount = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status =
      FmpBootServices()->LocateHandleBuffer(ByProtocol, &kEfiPciIoProtocolGuid, nullptr, &handleCount, &handles);
  if (EfiError(status)) {
    FmpConsole("LocateHandleBuffer of gEfiPciIoProtocolGuid failed, Status=%r\n", status);
    return status;
  }
  EFI_STATUS result = EFI_SUCCESS;
  // Each root port gets a fresh zeroed context that is freed at the end of its pass; result keeps
  // only the status of the last root port tried.
  for (u32 index = 0; RootPortIdList[index] != 0; index++) {
    FmpDebug("BrenhillRPDevID[%d] = 0x%04x\n", static_cast<int>(index), RootPortIdList[index]);
    auto* context =
        static_cast<NicAdapterContext*>(FmpAllocateZeroPool(EfiRuntimeServicesData, sizeof(NicAdapterContext)));
    if (context == nullptr) {
      FmpConsole("AllocateRuntimeZeroPool failed, Status=%r\n", EFI_OUT_OF_RESOURCES);
      FmpFreePool(handles);
      return EFI_OUT_OF_RESOURCES;
    }
    status = InitSpecficAdapterHandle(&handleCount, handles, RootPortIdList[index], context);
    FmpDebug("InitSpecficAdapterHandle Status = %r\n", status);
    if (!EfiError(status)) {
      u16 current = 0;
      // A failed version read leaves status in error, so neither the device check nor the
      // programming branch runs and that error is returned.
      status = NicStatusToEfi(GetNvmVersion(&context->Hardware, &current));
      u16 imageVersion = 0;
      u16 imageDevice = 0;
      if (!ImageWords(image, imageSize, &imageVersion, &imageDevice)) {
        FmpConsole("Received invalid image\n");
        status = EFI_INVALID_PARAMETER;
      }
      FmpDebug("Current DeviceID: 0x%04x\n", context->Hardware.DeviceId);
      FmpDebug("Capsule DeviceID: 0x%04x\n", imageDevice);
      FmpDebug("Current NVM version: 0x%04x\n", current);
      FmpDebug("Caspule NVM version: 0x%04x\n", imageVersion);
      // Decision, e.g. with device ids equal: an image version of 0x1A30 over a current 0x1A2F
      // programs the NVM. An equal or lower version falls through both branches with EFI_SUCCESS
      // and nothing written.
      if (!EfiError(status) && imageDevice != context->Hardware.DeviceId) {
        // Reported as a failure: the framework would otherwise record the
        // capsule's version for a write that never happened.
        FmpConsole("ERROR: The device ID in the image is different than the current device ID\n");
        status = EFI_UNSUPPORTED;
      } else if (!EfiError(status) && imageVersion > current) {
        // The inner instance is installed only for the duration of this call and reached through
        // HandleProtocol, so SetImage below runs NicFmpSetImage with this context.
        status = InitFirmwareManagementProtocol(context);
        FmpDebug("InitFirmwareManagementProtocol Status = %r\n", status);
        EFI_FIRMWARE_MANAGEMENT_PROTOCOL* fmp = nullptr;
        if (!EfiError(status)) {
          void* interface = nullptr;
          status = FmpBootServices()->HandleProtocol(context->Handle, &NicFmpGuid, &interface);
          fmp = static_cast<EFI_FIRMWARE_MANAGEMENT_PROTOCOL*>(interface);
          FmpDebug("gBS->HandleProtocol Status = %r\n", status);
        }
        if (!EfiError(status)) {
          FmpConsoleClear();
          FmpConsoleAttribute(kUpdateAttribute);
          FmpConsoleCursor(false);
          FmpConsole("Brenhill NVM update %d.%d\n", 1, 0);
          // NicFmpSetImage repeats CheckImage's size, device and version checks before it writes.
          status = fmp->SetImage(fmp, kNicImageIndex, image, imageSize, vendorCode, progress, abortReason);
          FmpDebug("VekFwFMP->SetImage Status = %r\n", status);
        }
        // The inner instance programs without any signature check of its
        // own: it must not stay published for other code to call.
        if (context->Handle != nullptr) {
          (void)FmpBootServices()->UninstallProtocolInterface(context->Handle, &NicFmpGuid, &context->Fmp);
          context->Handle = nullptr;
        }
      }
    }
    // The names are still null here because GetImageInfo was never called on this context.
    NicFreeContext(context);
    result = status;
  }
  FmpFreePool(handles);
  return result;
}

EFI_STATUS EFIAPI NicFmpGetImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* self, UINTN* imageInfoSize,
                                     EFI_FIRMWARE_IMAGE_DESCRIPTOR* imageInfo, u32* descriptorVersion,
                                     u8* descriptorCount, UINTN* descriptorSize, u32* packageVersion,
                                     CHAR16** packageVersionName) {
  FmpConsole("Getting Image Info\n");
  if (imageInfoSize == nullptr) {
    FmpConsole("ERROR: Received NULL pointer as ImageInfoSize\n");
    return EFI_INVALID_PARAMETER;
  }
  // Fewer bytes than one descriptor: the required size is reported, as callers use to size their
  // buffer in a first call.
  if (*imageInfoSize < sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR)) {
    *imageInfoSize = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (self == nullptr || imageInfo == nullptr || descriptorVersion == nullptr || descriptorCount == nullptr ||
      descriptorSize == nullptr || packageVersion == nullptr || packageVersionName == nullptr) {
    FmpConsole("ERROR: No Image Was Found\n");
    return EFI_INVALID_PARAMETER;
  }
  NicAdapterContext* context = NicContextFromFmp(self);
  // The descriptor, count, versions and sizes are filled before the NVM read, so on EFI_NOT_FOUND
  // the caller has a descriptor without version data.
  MemSet(imageInfo, 0, sizeof(*imageInfo));
  imageInfo->ImageTypeId = NicFmpGuid;
  imageInfo->ImageIndex = kNicImageIndex;
  *descriptorCount = 1;
  *packageVersion = 0xFFFFFFFF;
  *packageVersionName = nullptr;
  *descriptorVersion = kNicDescriptorVersion;
  *imageInfoSize = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
  *descriptorSize = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);

  u16 version = 0;
  if (GetNvmVersion(&context->Hardware, &version) != kNicSuccess) {
    return EFI_NOT_FOUND;
  }
  char text[7];
  NicVersionText(version, text);
  char name[64];
  FmpFormat(name, sizeof(name), "%s version:%s", kNicImageIdName, text);
  // The previous call's strings are freed here; the new ones stay owned by the context, so the
  // descriptor's name pointers are valid only until the next call or NicFreeContext.
  FmpFreePool(context->ImageIdName);
  FmpFreePool(context->VersionName);
  context->VersionName = nullptr;
  context->ImageIdName = FmpPoolString(EfiRuntimeServicesData, name);
  if (context->ImageIdName == nullptr) {
    FmpConsole("Allocation to ImageIdName failed\n");
    return EFI_DEVICE_ERROR;
  }
  context->VersionName = FmpPoolString(EfiRuntimeServicesData, text);
  if (context->VersionName == nullptr) {
    FmpConsole("Allocation to VersionName failed\n");
    // ImageIdName stays allocated when this second allocation fails; both are released by the next
    // call or by NicFreeContext.
    return EFI_DEVICE_ERROR;
  }
  FmpConsole("Current Firmware version is: %s\n", text);
  // Runs on every successful query; RecordVersion skips the write when the stored value already
  // matches.
  RecordVersion(version);

  imageInfo->ImageIdName = context->ImageIdName;
  imageInfo->VersionName = context->VersionName;
  imageInfo->Version = version;
  imageInfo->ImageId = 0;
  imageInfo->Size = context->Hardware.NvmInfo.FlashSize;
  imageInfo->AttributesSupported = kNicAttributes;
  imageInfo->AttributesSetting = kNicAttributes;
  imageInfo->Compatibilities = 0;
  // Rollback is refused, so the running version is the lowest accepted.
  imageInfo->LowestSupportedImageVersion = version;
  // No attempt history is kept here: each query reports zero and success, whatever the last update
  // did.
  imageInfo->LastAttemptVersion = 0;
  imageInfo->LastAttemptStatus = LAST_ATTEMPT_STATUS_SUCCESS;
  imageInfo->HardwareInstance = 0;
  imageInfo->Dependencies = nullptr;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NicFmpCheckImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* self, u8, const void* image, UINTN imageSize,
                                   u32* imageUpdatable) {
  if (self == nullptr || image == nullptr || imageUpdatable == nullptr) {
    FmpConsole("Received NULL pointers\n");
    return EFI_ABORTED;
  }
  NicAdapterContext* context = NicContextFromFmp(self);
  *imageUpdatable = IMAGE_UPDATABLE_VALID;
  // A blank-flash part has no NVM to compare against, so every other check is skipped and any
  // image is accepted as valid.
  if (BlankFlashPart(context->Hardware.DeviceId)) {
    return EFI_SUCCESS;
  }
  // The image may not exceed the flash size found at setup; for a blank part that size would be
  // kNicMaxImage.
  if (context->Hardware.NvmInfo.FlashSize < imageSize) {
    FmpConsole("ERROR: The image size is bigger than the flash size!\n");
    *imageUpdatable = IMAGE_UPDATABLE_INVALID;
    return EFI_ABORTED;
  }
  u16 imageVersion = 0;
  u16 imageDevice = 0;
  if (!ImageWords(image, imageSize, &imageVersion, &imageDevice)) {
    FmpConsole("Received invalid image\n");
    *imageUpdatable = IMAGE_UPDATABLE_INVALID;
    return EFI_ABORTED;
  }
  if (imageDevice != context->Hardware.DeviceId) {
    FmpConsole("ERROR: The device ID in the image is different than the current device ID\n");
    *imageUpdatable = IMAGE_UPDATABLE_INVALID_TYPE;
    return EFI_ABORTED;
  }
  u16 current = 0;
  if (GetNvmVersion(&context->Hardware, &current) != kNicSuccess) {
    FmpConsole("ERROR: Unable to get NVM version!\n");
    *imageUpdatable = IMAGE_UPDATABLE_INVALID;
    return EFI_ABORTED;
  }
  // An equal version passes here: CheckImage only refuses rollback, while
  // FmpDeviceSetImageWithStatus decides whether an equal version is written.
  if (imageVersion < current) {
    FmpConsole("ERROR: Current version is newer than the one in the image, rollback is not supported\n");
    *imageUpdatable = IMAGE_UPDATABLE_INVALID_OLD;
    return EFI_ABORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NicFmpSetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* self, u8 imageIndex, const void* image,
                                 UINTN imageSize, const void*, EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS,
                                 CHAR16**) {
  // The size range is checked before CheckImage, so even blank-flash parts must fall between
  // kNicMinImage and kNicMaxImage.
  if (self == nullptr || image == nullptr || imageSize < kNicMinImage || imageSize > kNicMaxImage) {
    FmpConsole("Received invalid image\n");
    return EFI_INVALID_PARAMETER;
  }
  u32 updatable = 0;
  // Any refusal by CheckImage, whatever its reason, is reported to the caller as
  // EFI_SECURITY_VIOLATION.
  if (EfiError(NicFmpCheckImage(self, imageIndex, image, imageSize, &updatable))) {
    FmpConsole("Security Violation: invalid image\n");
    return EFI_SECURITY_VIOLATION;
  }
  NicAdapterContext* context = NicContextFromFmp(self);
  FmpConsoleClear();
  FmpConsoleAttribute(kFlashAttribute);
  FmpConsole("Flashing new NVM image\n");
  // The NVM library works on a pool copy rather than the caller's buffer; the copy is freed on
  // every path below.
  u8* copy = static_cast<u8*>(FmpAllocatePool(EfiRuntimeServicesData, imageSize));
  if (copy == nullptr) {
    FmpConsole("Couldn't allocate memory for ImageCopy\n");
    return EFI_ABORTED;
  }
  MemCopy(copy, image, static_cast<u32>(imageSize));
  EFI_STATUS result = EFI_SUCCESS;
  // A blank part is written raw from offset 0 with no GPHY reload, and the message asks for a
  // power cycle; a programmed part goes through UpdateNvm and then the GPHY reload.
  if (context->Hardware.NvmInfo.ProgrammingMode == kNicModeBlank) {
    FmpConsole("Flashing over blank flash, please turn off the power after the update\n");
    if (WriteFlashRegion(&context->Hardware, copy, static_cast<u32>(imageSize), 0) == kNicSuccess) {
      FmpConsole("NVM image was updated successfully\n");
    } else {
      FmpConsole("Flashing NVM FAILED\n");
      result = EFI_ABORTED;
    }
  } else if (UpdateNvm(&context->Hardware, copy, imageSize, 0) != kNicSuccess) {
    FmpConsole("Flashing NVM FAILED\n");
    result = EFI_ABORTED;
  } else if (ReloadGphyFirmware(&context->Hardware) != kNicSuccess) {
    FmpConsole("Couldn't reload GPHY Firmware\n");
    result = EFI_ABORTED;
  } else {
    FmpConsole("NVM image was updated successfully\n");
  }
  FmpFreePool(copy);
  return result;
}

// Only LocateController runs, reading configuration space; the flash is not touched and no
// instance is installed.
bool NicControllerPresent() {
  UINTN handleCount = 0;
  EFI_HANDLE* handles = nullptr;
  if (EfiError(
          FmpBootServices()->LocateHandleBuffer(ByProtocol, &kEfiPciIoProtocolGuid, nullptr, &handleCount, &handles))) {
    return false;
  }
  bool present = false;
  // Boot-services pool suffices, since the context is freed before returning; if allocation fails
  // the loop never runs and the answer is false.
  auto* context = static_cast<NicAdapterContext*>(FmpAllocateZeroPool(EfiBootServicesData, sizeof(NicAdapterContext)));
  for (u32 index = 0; context != nullptr && RootPortIdList[index] != 0 && !present; index++) {
    // The loop stops at the first root port with a matching controller.
    present = !EfiError(LocateController(handleCount, handles, RootPortIdList[index], context));
  }
  FmpFreePool(context);
  FmpFreePool(handles);
  return present;
}
