// The image security driver: the Security, Security2 and Deferred Image
// Load protocols it publishes, and the handlers that judge every image.
#include "ImageAuthDriver.h"

#include <string.h>

#include "PeImage.h"
#include "UefiLib.h"
#include "UefiPciIo.h"

namespace {

// Device path node values: the media type, its hard-drive subtype and its firmware-volume subtype.
// OriginFindFvHandleByName and MeasurePartitionTable match nodes against them.
constexpr u8 kMediaPath = 4;
constexpr u8 kHardDrive = 1;
constexpr u8 kFirmwareVolume = 7;
// The optional header's Subsystem, from the PE signature (the same in both
// layouts).
constexpr u32 kPeSubsystemOffset = 24 + 68;
// A ROM area record occupies at least its 8 skipped bytes and its 40.
constexpr u32 kRomAreaHobFirstRecord = 40;
// LoadRomAreaTable sizes its array from these two values: a HOB of 136 bytes holds at most (136 -
// 40) / 48 = 2 records.
constexpr u32 kRomAreaMinimumStride = 48;

// Every callback this driver registers gets the driver as its context.
ImageAuthDriver* DriverOf(void* context) { return static_cast<ImageAuthDriver*>(context); }

// Each protocol the driver publishes is a member of its ImageAuthDriver, so subtracting that
// member's offset from the interface pointer gives the driver. This holds only for the Security,
// Security2 and DeferredImageLoad members.
template <typename Protocol>
ImageAuthDriver* DriverOfProtocol(const Protocol* protocol, size_t offset) {
  return reinterpret_cast<ImageAuthDriver*>(const_cast<u8*>(reinterpret_cast<const u8*>(protocol)) - offset);
}

// Returns null when the handle lacks the protocol or the lookup fails, so callers test only for
// null.
template <typename Interface>
Interface* HandleInterface(ImageAuthDriver* driver, EFI_HANDLE handle, const EFI_GUID& protocol) {
  void* interface = nullptr;
  if (EfiError(driver->BootServices->HandleProtocol(handle, &protocol, &interface))) {
    return nullptr;
  }
  return static_cast<Interface*>(interface);
}

template <typename Interface>
Interface* LocateInterface(ImageAuthDriver* driver, const EFI_GUID& protocol) {
  void* interface = nullptr;
  if (EfiError(driver->BootServices->LocateProtocol(&protocol, nullptr, &interface))) {
    return nullptr;
  }
  return static_cast<Interface*>(interface);
}

// A null return is the only failure signal callers check.
void* AllocateBootPool(ImageAuthDriver* driver, u32 memoryType, UINTN size) {
  void* buffer = nullptr;
  if (EfiError(driver->BootServices->AllocatePool(static_cast<EFI_MEMORY_TYPE>(memoryType), size, &buffer))) {
    return nullptr;
  }
  return buffer;
}
void FreeBootPool(ImageAuthDriver* driver, void* buffer) {
  if (buffer != nullptr) {
    (void)driver->BootServices->FreePool(buffer);
  }
}

void* FindConfigurationTable(const ImageAuthDriver* driver, const EFI_GUID& guid) {
  return GetSystemConfigurationTable(driver->SystemTable, guid);
}

// The HOBs of the list, in order, until visit returns true; the HOB it
// stopped at, or null. The walk keeps to the list the hand-off table
// bounds, as HobWalk does.
template <typename Visit>
const u8* WalkHobs(const ImageAuthDriver* driver, Visit visit) {
  // A missing or unreadable HOB list ends the walk with null, the same result as a list where
  // nothing matched.
  ByteReader list;
  if (!HobListOf(FindConfigurationTable(driver, kEfiHobListGuid), &list)) {
    return nullptr;
  }
  HobWalk walk(list);
  EFI_HOB_GENERIC_HEADER header{};
  ByteReader hob;
  while (walk.Next(&header, &hob)) {
    if (visit(header, hob)) {
      // The pointer is the HOB's first byte, where its generic header lies; LoadRomAreaTable reads
      // that header back from it.
      return hob.Data();
    }
  }
  return nullptr;
}

// --- The platform as the origin classifier sees it ---

EFI_STATUS OriginLocateDevicePath(void* context, const EFI_GUID* protocol, const EFI_DEVICE_PATH_PROTOCOL** path,
                                  EFI_HANDLE* handle) {
  // LocateDevicePath moves the caller's path pointer past the part the handle matches; the cast
  // lets it move the classifier's pointer.
  auto** remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL**>(path);
  return DriverOf(context)->BootServices->LocateDevicePath(protocol, remaining, handle);
}

// Gives the device's current PCI attributes, or EFI_UNSUPPORTED when the handle has no PCI I/O.
EFI_STATUS OriginPciIoAttributes(void* context, EFI_HANDLE handle, u64* attributes) {
  auto* pciIo = HandleInterface<EFI_PCI_IO_PROTOCOL>(DriverOf(context), handle, EFI_PCI_IO_PROTOCOL_GUID);
  if (pciIo == nullptr) {
    return EFI_UNSUPPORTED;
  }
  return pciIo->Attributes(pciIo, EfiPciIoAttributeOperationGet, 0, attributes);
}

// The GUID picks the layout: the Block I/O GUID is opened as Block I/O, and any other GUID is
// opened as Block I/O 2.
EFI_STATUS OriginRemovableMedia(void* context, EFI_HANDLE handle, const EFI_GUID* protocol, bool* removable) {
  ImageAuthDriver* driver = DriverOf(context);
  const EFI_BLOCK_IO_MEDIA* media = nullptr;
  if (CompareGuid(*protocol, EFI_BLOCK_IO_PROTOCOL_GUID)) {
    auto* blockIo = HandleInterface<EFI_BLOCK_IO_PROTOCOL>(driver, handle, *protocol);
    media = blockIo != nullptr ? blockIo->Media : nullptr;
  } else {
    auto* blockIo2 = HandleInterface<EFI_BLOCK_IO2_PROTOCOL>(driver, handle, *protocol);
    media = blockIo2 != nullptr ? blockIo2->Media : nullptr;
  }
  if (media == nullptr) {
    return EFI_UNSUPPORTED;
  }
  *removable = media->RemovableMedia != 0;
  return EFI_SUCCESS;
}

const EFI_DEVICE_PATH_PROTOCOL* OriginDevicePath(void* context, EFI_HANDLE handle) {
  return HandleInterface<EFI_DEVICE_PATH_PROTOCOL>(DriverOf(context), handle, kDevicePathProtocolGuid);
}

// Gives the volume's parent handle from its FVB2 instance, or EFI_UNSUPPORTED when there is none.
EFI_STATUS OriginVolumeParent(void* context, EFI_HANDLE handle, EFI_HANDLE* parent) {
  auto* fvb = HandleInterface<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL>(DriverOf(context), handle,
                                                                   EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID);
  if (fvb == nullptr) {
    return EFI_UNSUPPORTED;
  }
  *parent = fvb->ParentHandle;
  return EFI_SUCCESS;
}

// A base of 0 counts as no address, so the header is never read there. The length is copied with
// memcpy, which does not depend on the header's alignment.
EFI_STATUS OriginVolumeExtent(void* context, EFI_HANDLE handle, u64* base, u64* length) {
  auto* fvb = HandleInterface<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL>(DriverOf(context), handle,
                                                                   EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL_GUID);
  if (fvb == nullptr || EfiError(fvb->GetPhysicalAddress(fvb, base)) || *base == 0) {
    return EFI_UNSUPPORTED;
  }
  // The volume is mapped firmware memory: its header holds its length.
  memcpy(length, reinterpret_cast<const u8*>(static_cast<uintptr_t>(*base)) + kFirmwareVolumeLengthOffset,
         sizeof(*length));
  return EFI_SUCCESS;
}

// Index counts only HOBs of the chosen type that read whole: with fv3 and index 1, the second full
// FV3 HOB is returned. FV2 records always report themselves as extracted, while FV3 records carry
// their own flag. Returns false when fewer such HOBs exist.
bool OriginVolumeHob(void* context, bool fv3, u32 index, ExtractedVolume* volume) {
  u32 seen = 0;
  return WalkHobs(DriverOf(context), [&](const EFI_HOB_GENERIC_HEADER& header, const ByteReader& hob) {
           if (fv3 && header.HobType == EFI_HOB_TYPE_FV3) {
             EFI_HOB_FIRMWARE_VOLUME3 record{};
             // seen advances only after Read succeeds, so a short HOB neither matches nor shifts
             // the indexes of the HOBs after it.
             if (hob.Read(0, &record) && seen++ == index) {
               *volume = {record.BaseAddress, record.Length, record.ExtractedFv != 0, record.FvName};
               return true;
             }
           } else if (!fv3 && header.HobType == EFI_HOB_TYPE_FV2) {
             EFI_HOB_FIRMWARE_VOLUME2 record{};
             if (hob.Read(0, &record) && seen++ == index) {
               *volume = {record.BaseAddress, record.Length, true, record.FvName};
               return true;
             }
           }
           return false;
         }) != nullptr;
}

// Each FV2 handle's device path is walked to its last node. The first handle whose last node is a
// firmware-volume node naming the GUID wins, and the handle buffer is freed either way.
EFI_HANDLE OriginFindFvHandleByName(void* context, const EFI_GUID* name) {
  ImageAuthDriver* driver = DriverOf(context);
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EfiError(driver->BootServices->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, nullptr,
                                                        &count, &handles))) {
    return nullptr;
  }
  EFI_HANDLE found = nullptr;
  for (UINTN index = 0; index < count && found == nullptr; index++) {
    const EFI_DEVICE_PATH_PROTOCOL* node = OriginDevicePath(driver, handles[index]);
    if (node == nullptr || IsDevicePathEnd(node)) {
      continue;
    }
    const EFI_DEVICE_PATH_PROTOCOL* last = node;
    // A node whose length is below the 4-byte header ends the walk, since a length of 0 would
    // never advance; last keeps the final node seen before it.
    for (; !IsDevicePathEnd(node) && DevicePathNodeLength(node) >= sizeof(EFI_DEVICE_PATH_PROTOCOL);
         node = NextDevicePathNode(node)) {
      last = node;
    }
    EFI_GUID volume{};
    if (last->Type == kMediaPath && last->SubType == kFirmwareVolume && DevicePathNodeGuid(last, &volume) &&
        CompareGuid(volume, *name)) {
      found = handles[index];
    }
  }
  FreeBootPool(driver, handles);
  return found;
}

// --- The platform as the signature check sees it ---

EFI_STATUS VerifyGetVariable(void* context, const CHAR16* name, const EFI_GUID* guid, u32* attributes, UINTN* size,
                             void* data) {
  return DriverOf(context)->RuntimeServices->GetVariable(name, guid, attributes, size, data);
}
void* VerifyAllocatePool(void* context, u32 memoryType, UINTN size) {
  return AllocateBootPool(DriverOf(context), memoryType, size);
}
void VerifyFreePool(void* context, void* buffer) { FreeBootPool(DriverOf(context), buffer); }
void* VerifyGetConfigurationTable(void* context, const EFI_GUID* guid) {
  return FindConfigurationTable(DriverOf(context), *guid);
}
EFI_STATUS VerifyInstallConfigurationTable(void* context, const EFI_GUID* guid, void* table) {
  return DriverOf(context)->BootServices->InstallConfigurationTable(guid, table);
}
CRYPTO_SERVICE_PROTOCOL* VerifyLocateCryptoService(void* context) {
  return LocateInterface<CRYPTO_SERVICE_PROTOCOL>(DriverOf(context), kCryptoServiceProtocolGuid);
}
// Classification runs against the volumes this driver tracks, the same ones
// Security2FileAuthentication uses.
ImageOrigin VerifyClassifyImageOrigin(void* context, const EFI_DEVICE_PATH_PROTOCOL* path) {
  ImageAuthDriver* driver = DriverOf(context);
  return ClassifyImageOrigin(&driver->OriginServices, &driver->Volumes, path);
}
CHAR16* VerifyDevicePathToText(void* context, const EFI_DEVICE_PATH_PROTOCOL* path) {
  auto* toText =
      LocateInterface<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL>(DriverOf(context), EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID);
  // Arguments 1 and 0 ask for display-only text without shortcuts; the result is null when no
  // converter is installed.
  return toText != nullptr ? toText->ConvertDevicePathToText(path, 1, 0) : nullptr;
}

// Adapts the verifier to the Security2 handler signature, reaching it through the driver passed as
// context.
EFI_STATUS AuthorizeImageHandler(void* context, u32 authenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* file,
                                 const void* fileBuffer, UINTN fileSize, BOOLEAN bootPolicy) {
  return AuthorizeImage(&DriverOf(context)->Verifier, authenticationStatus, file, fileBuffer, fileSize, bootPolicy);
}
// The verifier's handler joins the driver's handler list under the mask the verifier chooses, with
// the driver as context so that AuthorizeImageHandler can find Verifier.
EFI_STATUS VerifyRegisterAuthorizeImage(void* context, u32 mask) {
  return RegisterSecurity2Handler(&DriverOf(context)->Library, AuthorizeImageHandler, context, mask);
}

// --- The protocols ---

EFI_STATUS EFIAPI SecurityFileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL* self, u32 authenticationStatus,
                                                  const EFI_DEVICE_PATH_PROTOCOL* file) {
  // The Security2 handlers registered for the authentication-state operation run first. The
  // Security handlers run only when those return EFI_SUCCESS, and their status is then returned.
  ImageAuthDriver* driver = DriverOfProtocol(self, offsetof(ImageAuthDriver, Security));
  const EFI_STATUS status = ExecuteSecurity2Handlers(&driver->Library, EFI_AUTH_OPERATION_AUTHENTICATION_STATE,
                                                     authenticationStatus, file, nullptr, 0, 0);
  if (status != EFI_SUCCESS) {
    return status;
  }
  return ExecuteSecurityHandlers(&driver->Library, authenticationStatus, file);
}

EFI_STATUS EFIAPI Security2FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL* self,
                                              const EFI_DEVICE_PATH_PROTOCOL* file, void* fileBuffer, UINTN fileSize,
                                              BOOLEAN bootPolicy) {
  ImageAuthDriver* driver = DriverOfProtocol(self, offsetof(ImageAuthDriver, Security2));
  // Only an image with a buffer is classified and possibly deferred. An error from deferral, such
  // as EFI_ACCESS_DENIED for a queued image, is returned before any handler runs.
  if (fileBuffer != nullptr) {
    const ImageOrigin origin = ClassifyImageOrigin(&driver->OriginServices, &driver->Volumes, file);
    const EFI_STATUS status = DeferUntrustedImage(&driver->Queue, origin, file, fileBuffer, bootPolicy);
    if (EfiError(status)) {
      return status;
    }
  }
  return ExecuteSecurity2Handlers(&driver->Library, kFileAuthenticationOperations, 0, file, fileBuffer, fileSize,
                                  bootPolicy);
}

EFI_STATUS EFIAPI GetDeferredImageInfo(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* self, UINTN imageIndex,
                                       EFI_DEVICE_PATH_PROTOCOL** imageDevicePath, void** image, UINTN* imageSize,
                                       BOOLEAN* bootOption) {
  // Only self and the path pointer are checked here; EnumerateDeferredImage checks the other
  // outputs.
  if (self == nullptr || imageDevicePath == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ImageAuthDriver* driver = DriverOfProtocol(self, offsetof(ImageAuthDriver, DeferredImageLoad));
  const EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
  const EFI_STATUS status = EnumerateDeferredImage(&driver->Queue, imageIndex, &path, image, imageSize, bootOption);
  // The path is written only on success; the cast fits the protocol's non-const signature.
  if (!EfiError(status)) {
    *imageDevicePath = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(path);
  }
  return status;
}

// --- Events ---

void CloseDriverEvent(ImageAuthDriver* driver, EFI_EVENT* event) {
  // Clearing the slot lets an event be closed from a notify and again during cleanup without a
  // second CloseEvent.
  if (*event != nullptr) {
    (void)driver->BootServices->CloseEvent(*event);
    *event = nullptr;
  }
}

void EFIAPI AddTrustedFvHandlesNotify(EFI_EVENT, void* context) {
  ImageAuthDriver* driver = DriverOf(context);
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  // Every volume present is looked at: those judged before are skipped, and
  // none is missed whatever the registration has already handed out.
  if (EfiError(driver->BootServices->LocateHandleBuffer(ByProtocol, &EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, nullptr,
                                                        &count, &handles))) {
    return;
  }
  AddTrustedFvHandles(&driver->OriginServices, &driver->VerifyServices, &driver->Volumes, handles, count);
  FreeBootPool(driver, handles);
}

// At ready-to-boot this closes the volume notify and this event itself, and sets Volumes.Closed.
void EFIAPI CloseTrustedFvTracking(EFI_EVENT, void* context) {
  ImageAuthDriver* driver = DriverOf(context);
  CloseDriverEvent(driver, &driver->VolumeEvent);
  CloseDriverEvent(driver, &driver->ReadyToBootEvent);
  driver->Volumes.Closed = true;
}

void EFIAPI LoadSecureBootPolicyNotify(EFI_EVENT, void* context) { LoadSecureBootPolicy(&DriverOf(context)->Verifier); }

void EFIAPI MarkEndOfDxeReachedNotify(EFI_EVENT, void* context) { MarkEndOfDxeReached(&DriverOf(context)->Queue); }

// Runs once when the event is created and again on each later install. Until the ready-to-lock
// protocol is present it returns and keeps the event. Once the protocol is present the event is
// closed, so the check runs once. Only when MustHaltAtReadyToLock holds is a status code reported
// and Platform.Halt called; the firmware entry makes that halt an endless pause.
void EFIAPI StopOnImageLoadedAfterEndOfDxe(EFI_EVENT, void* context) {
  ImageAuthDriver* driver = DriverOf(context);
  if (LocateInterface<void>(driver, EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID) == nullptr) {
    return;
  }
  CloseDriverEvent(driver, &driver->ReadyToLockEvent);
  if (!MustHaltAtReadyToLock(driver->Queue)) {
    return;
  }
  auto* statusCode = LocateInterface<EFI_STATUS_CODE_PROTOCOL>(driver, EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID);
  if (statusCode != nullptr) {
    (void)statusCode->ReportStatusCode(kHaltStatusCodeType, kHaltStatusCodeValue, 0, &kImageAuthCallerId, nullptr);
  }
  driver->Platform.Halt(driver->Platform.Context);
}

// A notify event for installations of the protocol. Signalled at once, the
// notify also sees what is installed already.
EFI_STATUS CreateProtocolNotify(ImageAuthDriver* driver, const EFI_GUID& protocol, EFI_EVENT_NOTIFY notify,
                                bool signalNow, EFI_EVENT* event, void** registration) {
  // A failed creation leaves the event null, and a failed registration closes it, so the caller
  // never holds a half-made event.
  EFI_STATUS status = driver->BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, driver, event);
  if (EfiError(status)) {
    *event = nullptr;
    return status;
  }
  status = driver->BootServices->RegisterProtocolNotify(&protocol, *event, registration);
  if (EfiError(status)) {
    CloseDriverEvent(driver, event);
    return status;
  }
  if (signalNow) {
    // The notify is called directly, at the caller's task priority and before this returns, rather
    // than through the event queue.
    notify(*event, driver);
  }
  return EFI_SUCCESS;
}

EFI_STATUS CreateGroupEvent(ImageAuthDriver* driver, const EFI_GUID& group, EFI_EVENT_NOTIFY notify, EFI_EVENT* event) {
  const EFI_STATUS status =
      driver->BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, driver, &group, event);
  // The slot is set to null on failure so that cleanup skips it.
  if (EfiError(status)) {
    *event = nullptr;
  }
  return status;
}

// The ROM area table: the configuration table, else the GUID HOB, whose
// copy then becomes the configuration table for the drivers after this.
void LoadRomAreaTable(ImageAuthDriver* driver) {
  // A table found as a configuration table is read the same way as the HOB. The copy installed
  // below is the whole HOB, header included, so its first bytes are a HOB header either way.
  const u8* table = static_cast<const u8*>(FindConfigurationTable(driver, kRomAreaTableGuid));
  const bool fromHob = table == nullptr;
  if (fromHob) {
    table = WalkHobs(driver, [](const EFI_HOB_GENERIC_HEADER& header, const ByteReader& hob) {
      EFI_HOB_GUID_TYPE guidHob{};
      return header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && hob.Read(0, &guidHob) &&
             CompareGuid(guidHob.Name, kRomAreaTableGuid);
    });
  }
  if (table == nullptr) {
    return;
  }
  EFI_HOB_GENERIC_HEADER header{};
  memcpy(&header, table, sizeof(header));
  const ByteReader source(table, header.HobLength);
  // A length of 40 or less holds no record, and returning here also keeps the subtraction below
  // from wrapping.
  if (header.HobLength <= kRomAreaHobFirstRecord) {
    return;
  }
  // Capacity is the most records that fit; ReadRomAreaTable is given it as the limit, and its
  // count becomes Volumes.AreaCount.
  const u32 capacity = (header.HobLength - kRomAreaHobFirstRecord) / kRomAreaMinimumStride;
  driver->Areas = static_cast<RomArea*>(AllocateBootPool(driver, kPoolBootServicesData, capacity * sizeof(RomArea)));
  if (driver->Areas != nullptr) {
    driver->Volumes.Areas = driver->Areas;
    driver->Volumes.AreaCount = ReadRomAreaTable(source, driver->Areas, capacity);
  }
  if (fromHob) {
    // The copy is runtime services data, so it outlives boot services; it is freed again if
    // installing the table fails.
    void* copy = AllocateBootPool(driver, kPoolRuntimeServicesData, header.HobLength);
    if (copy != nullptr) {
      memcpy(copy, table, header.HobLength);
      if (EfiError(driver->BootServices->InstallConfigurationTable(&kRomAreaTableGuid, copy))) {
        FreeBootPool(driver, copy);
      }
    }
  }
}

}  // namespace

// Steps run in order, and the first failure returns at once, leaving cleanup to the caller. ROM
// areas load before the volume notify, which runs at creation and so judges the volumes already
// present with their areas set. The path policy handler registers before the measurement handler.
// The secure boot policy notify does not run now and waits for its signal protocol.
EFI_STATUS InitImageAuthLibrary(ImageAuthDriver* driver, EFI_SYSTEM_TABLE* systemTable, ImageAuthPlatform platform) {
  *driver = {};
  driver->SystemTable = systemTable;
  driver->BootServices = systemTable->BootServices;
  driver->RuntimeServices = systemTable->RuntimeServices;
  driver->Platform = platform;
  driver->Security.FileAuthenticationState = SecurityFileAuthenticationState;
  driver->Security2.FileAuthentication = Security2FileAuthentication;
  driver->DeferredImageLoad.GetImageInfo = GetDeferredImageInfo;
  // Every callback below receives the driver as Context and recovers it with DriverOf.
  driver->OriginServices = {.Context = driver,
                            .LocateDevicePath = OriginLocateDevicePath,
                            .GetPciIoAttributes = OriginPciIoAttributes,
                            .GetRemovableMedia = OriginRemovableMedia,
                            .GetDevicePath = OriginDevicePath,
                            .GetVolumeParent = OriginVolumeParent,
                            .GetVolumeExtent = OriginVolumeExtent,
                            .GetVolumeHob = OriginVolumeHob,
                            .FindFvHandleByName = OriginFindFvHandleByName};
  driver->VerifyServices = {.Context = driver,
                            .GetVariable = VerifyGetVariable,
                            .AllocatePool = VerifyAllocatePool,
                            .FreePool = VerifyFreePool,
                            .GetConfigurationTable = VerifyGetConfigurationTable,
                            .InstallConfigurationTable = VerifyInstallConfigurationTable,
                            .LocateCryptoService = VerifyLocateCryptoService,
                            .ClassifyImageOrigin = VerifyClassifyImageOrigin,
                            .DevicePathToText = VerifyDevicePathToText,
                            .RegisterAuthorizeImage = VerifyRegisterAuthorizeImage};
  driver->Queue = NewDeferredImageQueue(&driver->VerifyServices);
  driver->Verifier = NewImageVerifier(&driver->VerifyServices);

  LoadRomAreaTable(driver);
  EFI_STATUS status =
      CreateGroupEvent(driver, kEfiEventReadyToBootGuid, CloseTrustedFvTracking, &driver->ReadyToBootEvent);
  if (EfiError(status)) {
    return status;
  }
  status = CreateProtocolNotify(driver, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, AddTrustedFvHandlesNotify, true,
                                &driver->VolumeEvent, &driver->VolumeRegistration);
  if (EfiError(status)) {
    return status;
  }
  status = RegisterSecurity2Handler(&driver->Library, CheckDevicePathPolicy, driver, kCheckDevicePathPolicyMask);
  if (EfiError(status)) {
    return status;
  }
  status = CreateProtocolNotify(driver, kSecureBootPolicySignalGuid, LoadSecureBootPolicyNotify, false,
                                &driver->PolicyEvent, &driver->PolicyRegistration);
  if (EfiError(status)) {
    return status;
  }
  return RegisterSecurity2Handler(&driver->Library, MeasureImageIntoTpm, driver, kMeasureImageMask);
}

// Security2 and Security share SecurityHandle, which the first install creates since it starts
// null; Deferred Image Load gets its own handle. The End of DXE event and the ready-to-lock notify
// are made only after the protocols are published.
EFI_STATUS InstallImageSecurityServices(ImageAuthDriver* driver) {
  EFI_BOOT_SERVICES* bs = driver->BootServices;
  EFI_STATUS status = bs->InstallProtocolInterface(&driver->SecurityHandle, &EFI_SECURITY2_ARCH_PROTOCOL_GUID,
                                                   EFI_NATIVE_INTERFACE, &driver->Security2);
  if (EfiError(status)) {
    return status;
  }
  status = bs->InstallProtocolInterface(&driver->SecurityHandle, &EFI_SECURITY_ARCH_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                        &driver->Security);
  if (EfiError(status)) {
    return status;
  }
  status = bs->InstallProtocolInterface(&driver->DeferredHandle, &EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID,
                                        EFI_NATIVE_INTERFACE, &driver->DeferredImageLoad);
  if (EfiError(status)) {
    return status;
  }
  status = CreateGroupEvent(driver, EFI_END_OF_DXE_EVENT_GROUP_GUID, MarkEndOfDxeReachedNotify, &driver->EndOfDxeEvent);
  if (EfiError(status)) {
    return status;
  }
  return CreateProtocolNotify(driver, EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, StopOnImageLoadedAfterEndOfDxe, true,
                              &driver->ReadyToLockEvent, &driver->ReadyToLockRegistration);
}

// Each step skips what was never made or was already closed, and uninstall errors are ignored, so
// this runs after a failure at any point of start-up. All pools the driver holds are freed and
// their counts set to zero.
void CloseImageAuthLibrary(ImageAuthDriver* driver) {
  for (EFI_EVENT* event : {&driver->ReadyToBootEvent, &driver->VolumeEvent, &driver->PolicyEvent,
                           &driver->EndOfDxeEvent, &driver->ReadyToLockEvent}) {
    CloseDriverEvent(driver, event);
  }
  struct Installed {
    EFI_HANDLE Handle;
    const EFI_GUID* Protocol;
    void* Interface;
  };
  for (const Installed& installed :
       {Installed{driver->SecurityHandle, &EFI_SECURITY2_ARCH_PROTOCOL_GUID, &driver->Security2},
        Installed{driver->SecurityHandle, &EFI_SECURITY_ARCH_PROTOCOL_GUID, &driver->Security},
        Installed{driver->DeferredHandle, &EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GUID, &driver->DeferredImageLoad}}) {
    if (installed.Handle != nullptr) {
      (void)driver->BootServices->UninstallProtocolInterface(installed.Handle, installed.Protocol, installed.Interface);
    }
  }
  driver->SecurityHandle = nullptr;
  driver->DeferredHandle = nullptr;
  FreeDeferredImages(&driver->Queue);
  FreeBootPool(driver, driver->Volumes.Handles);
  driver->Volumes.Handles = nullptr;
  driver->Volumes.Count = driver->Volumes.Capacity = 0;
  FreeBootPool(driver, driver->Areas);
  driver->Areas = nullptr;
  driver->Volumes.Areas = nullptr;
  driver->Volumes.AreaCount = 0;
}

EFI_STATUS StartImageAuthDriver(ImageAuthDriver* driver, EFI_HANDLE, EFI_SYSTEM_TABLE* systemTable,
                                ImageAuthPlatform platform) {
  // The security architecture is one per platform: a second would replace
  // the platform's checks with this driver's for every image loaded after.
  void* existing = nullptr;
  EFI_BOOT_SERVICES* bs = systemTable->BootServices;
  // If either protocol is already present, the start fails with EFI_ALREADY_STARTED before any
  // driver state is touched.
  if (!EfiError(bs->LocateProtocol(&EFI_SECURITY2_ARCH_PROTOCOL_GUID, nullptr, &existing)) ||
      !EfiError(bs->LocateProtocol(&EFI_SECURITY_ARCH_PROTOCOL_GUID, nullptr, &existing))) {
    return EFI_ALREADY_STARTED;
  }
  EFI_STATUS status = InitImageAuthLibrary(driver, systemTable, platform);
  if (!EfiError(status)) {
    status = InstallImageSecurityServices(driver);
  }
  // A failure in either phase undoes everything made so far.
  if (EfiError(status)) {
    CloseImageAuthLibrary(driver);
  }
  return status;
}

// A null path passes. The policy protocol is looked up on the first call with a path and the
// result is kept, absence included, so a protocol installed later is not consulted.
EFI_STATUS CheckDevicePathPolicy(void* context, u32, const EFI_DEVICE_PATH_PROTOCOL* file, const void*, UINTN,
                                 BOOLEAN) {
  ImageAuthDriver* driver = DriverOf(context);
  if (file == nullptr) {
    return EFI_SUCCESS;
  }
  if (!driver->PathPolicyLocated) {
    driver->PathPolicy = LocateInterface<DEVICE_PATH_POLICY_PROTOCOL>(driver, kDevicePathPolicyProtocolGuid);
    driver->PathPolicyLocated = true;
  }
  if (driver->PathPolicy == nullptr) {
    return EFI_SUCCESS;
  }
  u32 verdict = 0;
  const EFI_STATUS status = driver->PathPolicy->CheckPath(driver->PathPolicy, file, &verdict);
  // Only a successful check with verdict 1 refuses the image; any other verdict, or an error from
  // CheckPath, lets it pass.
  return status == EFI_SUCCESS && verdict == 1 ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
}

namespace {

// True when the PCD boolean is set, or otherwise when a TCG protocol is installed.
bool ShouldMeasurePartitionTable(ImageAuthDriver* driver) {
  auto* pcd = LocateInterface<PCD_PPI>(driver, EFI_PCD_PROTOCOL_GUID);
  if (pcd != nullptr && pcd->GetBool(kPcdMeasurePartitionTable) != 0) {
    return true;
  }
  return LocateInterface<void>(driver, EFI_TCG_PROTOCOL_GUID) != nullptr;
}

// The partition table of the disk the image lies on: the path cut at each
// hard-drive node in turn, until a disk's block I/O is measured.
void MeasurePartitionTable(ImageAuthDriver* driver, const EFI_DEVICE_PATH_PROTOCOL* file) {
  // The path is copied because its nodes are overwritten: each hard-drive node in turn becomes an
  // end node, so the copy ends at the disk, and PciRoot/Pci/Sata/HD/File is cut to
  // PciRoot/Pci/Sata. The node is restored before the walk moves on, and the first disk measured
  // ends the walk.
  const UINTN size = GetDevicePathSize(file);
  auto* copy = static_cast<u8*>(AllocateBootPool(driver, kPoolBootServicesData, size));
  if (copy == nullptr) {
    return;
  }
  memcpy(copy, file, size);
  auto* node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy);
  for (; !IsDevicePathEnd(node); node = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(NextDevicePathNode(node))) {
    if (node->Type != kMediaPath || node->SubType != kHardDrive) {
      continue;
    }
    const EFI_DEVICE_PATH_PROTOCOL saved = *node;
    *node = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
    auto* remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(copy);
    EFI_HANDLE disk = nullptr;
    bool measured = false;
    if (!EfiError(driver->BootServices->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &disk))) {
      auto* blockIo = HandleInterface<EFI_BLOCK_IO_PROTOCOL>(driver, disk, EFI_BLOCK_IO_PROTOCOL_GUID);
      // A disk counts as measured only when the TPM service reports success; otherwise the next
      // hard-drive node is tried.
      measured = blockIo != nullptr && !EfiError(driver->TpmService->MeasurePartitionTable(blockIo));
    }
    *node = saved;
    if (measured) {
      break;
    }
  }
  FreeBootPool(driver, copy);
}

}  // namespace

// The TPM service is located once and the result kept, absence included; without the service every
// image passes unmeasured.
EFI_STATUS MeasureImageIntoTpm(void* context, u32, const EFI_DEVICE_PATH_PROTOCOL* file, const void* fileBuffer,
                               UINTN fileSize, BOOLEAN) {
  ImageAuthDriver* driver = DriverOf(context);
  if (!driver->TpmServiceLocated) {
    driver->TpmService = LocateInterface<TPM_MEASURE_SERVICE_PROTOCOL>(driver, kTpmMeasureServiceProtocolGuid);
    driver->TpmServiceLocated = true;
  }
  if (driver->TpmService == nullptr) {
    return EFI_SUCCESS;
  }
  // The image may come from anywhere: its headers are read checked.
  const ByteReader image(fileBuffer, fileSize);
  PeImageInfo info{};
  // Bad PE headers return their error before the origin is checked, so even an image from a
  // trusted volume fails on them.
  const EFI_STATUS status = ReadPeImageInfo(image, &info);
  if (EfiError(status)) {
    return status;
  }
  // Images from trusted volumes stop here: neither the image nor its disk is measured.
  if (ClassifyImageOrigin(&driver->OriginServices, &driver->Volumes, file) == kOriginTrustedVolume) {
    return EFI_SUCCESS;
  }
  if (file != nullptr && ShouldMeasurePartitionTable(driver)) {
    MeasurePartitionTable(driver, file);
  }
  // An unreadable Subsystem leaves the image type at 0. The measurement's own status is dropped,
  // and the image passes.
  u16 imageType = 0;
  (void)image.ReadU16(static_cast<u64>(info.PeOffset) + kPeSubsystemOffset, &imageType);
  (void)driver->TpmService->MeasurePeImage(0, fileBuffer, fileSize, reinterpret_cast<uintptr_t>(fileBuffer), imageType,
                                           0, file);
  return EFI_SUCCESS;
}
