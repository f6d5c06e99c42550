// The NIC driver's FMP framework: the firmware management protocol in front
// of the device library, with the image's authentication and the variables.
#include "FmpFramework.h"

#include "KivString.h"
#include "UefiVariablePolicy.h"

namespace {

constexpr u64 kFrameworkSignature = 0x4B57464D50464D46ull;  // "FMFPMFWK"
// The protocol presents a single image with index 1, which also serves as its ImageId.
constexpr u8 kImageIndex = 1;
// Non-volatile and boot-services only: without runtime access the variables cannot be read once
// boot services end.
constexpr u32 kVariableAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
// Reported both as the supported attributes and as the current setting.
constexpr u64 kAttributes = IMAGE_ATTRIBUTE_IMAGE_UPDATABLE | IMAGE_ATTRIBUTE_RESET_REQUIRED |
                            IMAGE_ATTRIBUTE_AUTHENTICATION_REQUIRED | IMAGE_ATTRIBUTE_IN_USE;

constexpr const CHAR16 kVersionName[] = u"FmpVersion";
constexpr const CHAR16 kLsvName[] = u"FmpLsv";
constexpr const CHAR16 kLastStatusName[] = u"LastAttemptStatus";
constexpr const CHAR16 kLastVersionName[] = u"LastAttemptVersion";
constexpr const CHAR16 kStateName[] = u"FmpState";
// Every variable that LockNotify locks. All of them live in the namespace of the config's
// ImageTypeId.
constexpr const CHAR16* kVariableNames[] = {kVersionName, kLsvName, kLastStatusName, kLastVersionName, kStateName};

// Recovers the instance from the protocol pointer. This is valid only because the installed
// interface is the Fmp field inside an FmpFramework.
FmpFramework* FromFmp(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* fmp) {
  return reinterpret_cast<FmpFramework*>(reinterpret_cast<u8*>(fmp) - offsetof(FmpFramework, Fmp));
}

// A missing variable, a read error, or a stored size other than four bytes all read as 0. So with
// no FmpLsv stored, every version passes the lowest-version check.
u32 ReadU32Variable(const FmpFramework* framework, const CHAR16* name) {
  u32 value = 0;
  UINTN size = sizeof(value);
  EFI_STATUS status = FmpRuntimeServices()->GetVariable(name, &framework->Config->ImageTypeId, nullptr, &size, &value);
  return !EfiError(status) && size == sizeof(value) ? value : 0;
}

// Write failures are ignored, so a later read gives the old value or 0.
void WriteVariable(const FmpFramework* framework, const CHAR16* name, const void* data, UINTN size) {
  (void)FmpRuntimeServices()->SetVariable(name, &framework->Config->ImageTypeId, kVariableAttributes, size, data);
}

FmpControllerState ReadState(const FmpFramework* framework) {
  return {ReadU32Variable(framework, kVersionName), ReadU32Variable(framework, kLsvName),
          ReadU32Variable(framework, kLastStatusName), ReadU32Variable(framework, kLastVersionName)};
}

void WriteState(const FmpFramework* framework, const FmpControllerState& state) {
  WriteVariable(framework, kVersionName, &state.Version, sizeof(u32));
  WriteVariable(framework, kLsvName, &state.LowestSupportedVersion, sizeof(u32));
  WriteVariable(framework, kLastStatusName, &state.LastAttemptStatus, sizeof(u32));
  WriteVariable(framework, kLastVersionName, &state.LastAttemptVersion, sizeof(u32));
  // Besides the four single values, the whole state is stored again under FmpState. Only the
  // single values are read back.
  WriteVariable(framework, kStateName, &state, sizeof(state));
}

// A null callback is allowed, and the callback's answer is ignored.
void Progress(EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS progress, UINTN completion) {
  if (progress != nullptr) {
    (void)progress(completion);
  }
}

// The signature covers the payload followed by the monotonic count.
EFI_STATUS Authenticate(const FmpFramework* framework, ByteReader image, ByteReader* payload) {
  EFI_FIRMWARE_IMAGE_AUTHENTICATION auth{};
  if (!image.Read(0, &auth)) {
    return EFI_SECURITY_VIOLATION;
  }
  const WIN_CERTIFICATE_UEFI_GUID& info = auth.AuthInfo;
  // Hdr.dwLength counts the certificate header plus the PKCS#7 data, measured from the start of
  // AuthInfo. The signature runs from sizeof(auth) up to certificateEnd, and the payload starts
  // right after it. With dwLength 1024, the payload begins 1024 bytes past the start of AuthInfo.
  u64 certificateEnd = offsetof(EFI_FIRMWARE_IMAGE_AUTHENTICATION, AuthInfo) + static_cast<u64>(info.Hdr.dwLength);
  ByteReader signature;
  // The certificate must be larger than its bare header, carry revision 2.0, be of the EFI GUID
  // type with the PKCS#7 GUID, and leave a non-empty payload.
  if (info.Hdr.dwLength <= sizeof(WIN_CERTIFICATE_UEFI_GUID) || info.Hdr.wRevision != WIN_CERT_REVISION_2_0 ||
      info.Hdr.wCertificateType != WIN_CERT_TYPE_EFI_GUID || !CompareGuid(info.CertType, kEfiCertTypePkcs7Guid) ||
      !image.Sub(sizeof(auth), certificateEnd - sizeof(auth), &signature) || !image.Tail(certificateEnd, payload) ||
      payload->Size() == 0) {
    return EFI_SECURITY_VIOLATION;
  }
  ByteReader anchor;
  if (!FmpAnchorCertificate(ByteReader(framework->Config->TrustAnchor, framework->Config->TrustAnchorSize), &anchor)) {
    return EFI_SECURITY_VIOLATION;
  }
  u64 signedSize = payload->Size() + sizeof(auth.MonotonicCount);
  if (signedSize != static_cast<UINTN>(signedSize)) {
    return EFI_SECURITY_VIOLATION;
  }
  // The signed buffer is the payload followed by the count's bytes, lowest first. A count of 5
  // adds 05 and then seven zero bytes.
  auto* signedData = static_cast<u8*>(FmpAllocatePool(EfiBootServicesData, static_cast<UINTN>(signedSize)));
  if (signedData == nullptr) {
    // An allocation failure is the only result besides success and security violation, so
    // FmpCheckTheImage can report it as a resource shortage.
    return EFI_OUT_OF_RESOURCES;
  }
  MemCopy(signedData, payload->Data(), static_cast<u32>(payload->Size()));
  for (u32 index = 0; index < sizeof(auth.MonotonicCount); index++) {
    signedData[payload->Size() + index] = static_cast<u8>(auth.MonotonicCount >> (8 * index));
  }
  bool valid = framework->Verifier.Verify(framework->Verifier.Context, signature.Data(), signature.Size(), signedData,
                                          signedSize, anchor.Data(), anchor.Size());
  FmpFreePool(signedData);
  return valid ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

// Follows the two-call size pattern: a size that is too small gets the needed size back. Otherwise
// one descriptor is filled from the stored variables.
EFI_STATUS EFIAPI GetImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* self, UINTN* imageInfoSize,
                               EFI_FIRMWARE_IMAGE_DESCRIPTOR* imageInfo, u32* descriptorVersion, u8* descriptorCount,
                               UINTN* descriptorSize, u32* packageVersion, CHAR16** packageVersionName) {
  if (self == nullptr || imageInfoSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*imageInfoSize < sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR)) {
    *imageInfoSize = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
    return EFI_BUFFER_TOO_SMALL;
  }
  if (imageInfo == nullptr || descriptorVersion == nullptr || descriptorCount == nullptr || descriptorSize == nullptr ||
      packageVersion == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FmpFramework* framework = FromFmp(self);
  FmpControllerState state = ReadState(framework);
  char text[12];
  FmpFormat(text, sizeof(text), "%u", state.Version);
  // A fresh version string replaces the previous one on every call, so a VersionName pointer
  // handed out earlier is freed by the next call.
  CHAR16* versionName = FmpPoolString(EfiBootServicesData, text);
  if (versionName == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The old name is freed only after the new string exists, so an allocation failure leaves the
  // old name in place.
  FmpFreePool(framework->VersionName);
  framework->VersionName = versionName;

  MemSet(imageInfo, 0, sizeof(*imageInfo));
  imageInfo->ImageIndex = kImageIndex;
  imageInfo->ImageTypeId = framework->Config->ImageTypeId;
  imageInfo->ImageId = kImageIndex;
  imageInfo->ImageIdName = framework->ImageIdName;
  imageInfo->Version = state.Version;
  imageInfo->VersionName = framework->VersionName;
  imageInfo->Size = 0;
  imageInfo->AttributesSupported = kAttributes;
  imageInfo->AttributesSetting = kAttributes;
  imageInfo->Compatibilities = 0;
  imageInfo->LowestSupportedImageVersion = state.LowestSupportedVersion;
  imageInfo->LastAttemptVersion = state.LastAttemptVersion;
  imageInfo->LastAttemptStatus = state.LastAttemptStatus;
  imageInfo->HardwareInstance = 0;
  imageInfo->Dependencies = nullptr;
  *imageInfoSize = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
  *descriptorVersion = EFI_FIRMWARE_IMAGE_DESCRIPTOR_VERSION;
  *descriptorCount = 1;
  *descriptorSize = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
  *packageVersion = 0xFFFFFFFF;
  if (packageVersionName != nullptr) {
    *packageVersionName = nullptr;
  }
  return EFI_SUCCESS;
}

// Reading the image back is not offered.
EFI_STATUS EFIAPI GetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, u8, void*, UINTN*) { return EFI_UNSUPPORTED; }

// Runs the same authentication and format checks as SetImage, but keeps only the status and
// imageUpdatable.
EFI_STATUS EFIAPI CheckImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* self, u8 imageIndex, const void* image, UINTN imageSize,
                             u32* imageUpdatable) {
  if (self == nullptr || imageUpdatable == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (imageIndex != kImageIndex || image == nullptr) {
    *imageUpdatable = IMAGE_UPDATABLE_INVALID;
    return EFI_INVALID_PARAMETER;
  }
  const u8* deviceImage = nullptr;
  UINTN deviceImageSize = 0;
  FmpPayloadHeader header{};
  u32 lastAttemptStatus = 0;
  return FmpCheckTheImage(FromFmp(self), image, imageSize, &deviceImage, &deviceImageSize, &header, &lastAttemptStatus,
                          imageUpdatable);
}

EFI_STATUS EFIAPI SetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* self, u8 imageIndex, const void* image, UINTN imageSize,
                           const void* vendorCode, EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS progress,
                           CHAR16** abortReason) {
  if (self == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FmpFramework* framework = FromFmp(self);
  // A locked instance refuses without recording an attempt.
  if (framework->Locked) {
    return EFI_UNSUPPORTED;
  }
  FmpControllerState state = ReadState(framework);
  if (imageIndex != kImageIndex || image == nullptr) {
    state.LastAttemptStatus = LAST_ATTEMPT_STATUS_ERROR_INVALID_FORMAT;
    WriteState(framework, state);
    return EFI_INVALID_PARAMETER;
  }
  const u8* deviceImage = nullptr;
  UINTN deviceImageSize = 0;
  FmpPayloadHeader header{};
  u32 updatable = 0;
  EFI_STATUS status = FmpCheckTheImage(framework, image, imageSize, &deviceImage, &deviceImageSize, &header,
                                       &state.LastAttemptStatus, &updatable);
  if (EfiError(status)) {
    WriteState(framework, state);
    return status;
  }
  // Set as soon as the image passes its checks, so later failures still record which version was
  // attempted.
  state.LastAttemptVersion = header.FwVersion;

  Progress(progress, 1);
  const FmpFrameworkConfig* config = framework->Config;
  // Progress reports 1 before the checks, then 2, 3 and 4 as each check passes. A null check is
  // skipped but still counted. The device library reports its own progress, and 100 follows
  // success.
  bool (*const checks[])() = {config->CheckPower, config->CheckThermal, config->CheckEnvironment};
  UINTN completion = 2;
  for (bool (*check)() : checks) {
    if (check != nullptr && !check()) {
      // Any failing check, whichever one it is, is recorded with the same power status.
      state.LastAttemptStatus = LAST_ATTEMPT_STATUS_ERROR_PWR_EVT_AC;
      WriteState(framework, state);
      return EFI_ABORTED;
    }
    Progress(progress, completion++);
  }

  u32 deviceStatus = LAST_ATTEMPT_STATUS_ERROR_UNSUCCESSFUL;
  status = config->SetImageWithStatus(deviceImage, deviceImageSize, vendorCode, progress, header.FwVersion, abortReason,
                                      &deviceStatus);
  if (EfiError(status)) {
    // A device failure that still reports success is recorded as unsuccessful, so a failed update
    // never records success.
    state.LastAttemptStatus =
        deviceStatus == LAST_ATTEMPT_STATUS_SUCCESS ? LAST_ATTEMPT_STATUS_ERROR_UNSUCCESSFUL : deviceStatus;
    WriteState(framework, state);
    return status;
  }
  // The new version comes from the payload header, not from the device.
  state.Version = header.FwVersion;
  // The lowest supported version only rises. Stored 3 with header 2 keeps 3; header 5 makes it 5.
  if (header.LowestSupportedVersion > state.LowestSupportedVersion) {
    state.LowestSupportedVersion = header.LowestSupportedVersion;
  }
  state.LastAttemptStatus = LAST_ATTEMPT_STATUS_SUCCESS;
  WriteState(framework, state);
  Progress(progress, 100);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetPackageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, u32*, CHAR16**, u32*, u64*, u64*) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetPackageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, const void*, UINTN, const void*, u32,
                                 const CHAR16*) {
  return EFI_UNSUPPORTED;
}

// The lock event: the variables become read-only for the rest of the boot
// and the instance refuses updates.
void EFIAPI LockNotify(EFI_EVENT, void* context) {
  // Locked is set first, so updates are refused even when the variables cannot be locked.
  auto* framework = static_cast<FmpFramework*>(context);
  framework->Locked = true;
  void* interface = nullptr;
  if (EfiError(FmpBootServices()->LocateProtocol(&kVariablePolicyProtocolGuid, nullptr, &interface)) ||
      interface == nullptr) {
    FmpDebug("FmpFramework: no variable policy protocol, variables not locked\n");
    return;
  }
  auto* policy = static_cast<EDKII_VARIABLE_POLICY_PROTOCOL*>(interface);
  for (const CHAR16* name : kVariableNames) {
    u32 nameBytes = 0;
    // Counts the bytes of the UTF-16 name including its terminator. "FmpLsv" has 6 characters,
    // giving 14 bytes, so Entry.Size is the entry's size plus 14.
    while (name[nameBytes / 2] != 0) {
      nameBytes += 2;
    }
    nameBytes += 2;
    // Name sits right after Entry so OffsetToName reaches it. 24 characters hold the longest
    // listed name and its terminator.
    struct {
      VARIABLE_POLICY_ENTRY Entry;
      CHAR16 Name[24];
    } request{};
    request.Entry.Version = VARIABLE_POLICY_ENTRY_REVISION;
    request.Entry.Size = static_cast<u16>(sizeof(VARIABLE_POLICY_ENTRY) + nameBytes);
    request.Entry.OffsetToName = sizeof(VARIABLE_POLICY_ENTRY);
    request.Entry.Namespace = framework->Config->ImageTypeId;
    request.Entry.MinSize = 0;
    request.Entry.MaxSize = VARIABLE_POLICY_NO_MAX_SIZE;
    request.Entry.LockPolicyType = VARIABLE_POLICY_TYPE_LOCK_NOW;
    MemCopy(request.Name, name, nameBytes);
    EFI_STATUS status = policy->RegisterVariablePolicy(&request.Entry);
    // A failed registration is logged and the loop goes on with the other names.
    if (EfiError(status)) {
      FmpDebug("FmpFramework: locking a variable failed, Status=%r\n", status);
    }
  }
}

}  // namespace

// imageUpdatable starts as invalid, so every early return leaves it that way. On success,
// deviceImage points HeaderSize bytes into the payload.
EFI_STATUS FmpCheckTheImage(FmpFramework* framework, const void* image, UINTN imageSize, const u8** deviceImage,
                            UINTN* deviceImageSize, FmpPayloadHeader* header, u32* lastAttemptStatus,
                            u32* imageUpdatable) {
  *imageUpdatable = IMAGE_UPDATABLE_INVALID;
  ByteReader payload;
  EFI_STATUS status = Authenticate(framework, ByteReader(image, imageSize), &payload);
  // Only a resource failure keeps its own status; every other authentication failure becomes a
  // security violation.
  if (status == EFI_OUT_OF_RESOURCES) {
    *lastAttemptStatus = LAST_ATTEMPT_STATUS_ERROR_INSUFFICIENT_RESOURCES;
    return status;
  }
  if (EfiError(status)) {
    *lastAttemptStatus = LAST_ATTEMPT_STATUS_ERROR_AUTH_ERROR;
    return EFI_SECURITY_VIOLATION;
  }
  // HeaderSize must be below the payload size, so at least one byte of device image remains.
  if (!payload.Read(0, header) || header->Signature != kFmpPayloadSignature ||
      header->HeaderSize < sizeof(FmpPayloadHeader) || header->HeaderSize >= payload.Size()) {
    *lastAttemptStatus = LAST_ATTEMPT_STATUS_ERROR_INVALID_FORMAT;
    return EFI_ABORTED;
  }
  // Reads FmpLsv directly; a version equal to it is accepted.
  if (header->FwVersion < ReadU32Variable(framework, kLsvName)) {
    *lastAttemptStatus = LAST_ATTEMPT_STATUS_ERROR_INCORRECT_VERSION;
    *imageUpdatable = IMAGE_UPDATABLE_INVALID_OLD;
    return EFI_ABORTED;
  }
  *deviceImage = payload.Data() + header->HeaderSize;
  *deviceImageSize = static_cast<UINTN>(payload.Size() - header->HeaderSize);
  *imageUpdatable = IMAGE_UPDATABLE_VALID;
  return EFI_SUCCESS;
}

// On success, result holds the installed instance. On failure, the instance is torn down and
// result is left unchanged.
EFI_STATUS FmpFrameworkInstall(const FmpFrameworkConfig* config, FmpPkcs7Verifier verifier, FmpFramework** result) {
  // The zero fill leaves Handle, LockEvent, VersionName and Locked empty until they are set.
  auto* framework = static_cast<FmpFramework*>(FmpAllocateZeroPool(EfiBootServicesData, sizeof(FmpFramework)));
  if (framework == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  framework->Signature = kFrameworkSignature;
  framework->Config = config;
  framework->Verifier = verifier;
  framework->Fmp = {.GetImageInfo = GetImageInfo,
                    .GetImage = GetImage,
                    .SetImage = SetImage,
                    .CheckImage = CheckImage,
                    .GetPackageInfo = GetPackageInfo,
                    .SetPackageInfo = SetPackageInfo};
  framework->ImageIdName = FmpPoolString(EfiBootServicesData, config->ImageIdName);
  if (framework->ImageIdName == nullptr) {
    FmpFreePool(framework);
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS status = EFI_SUCCESS;
  // Without a LockRequired hook the lock is always armed. The event runs LockNotify when the
  // config's event group is signalled.
  if (config->LockRequired == nullptr || config->LockRequired()) {
    status = FmpBootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LockNotify, framework,
                                              &config->LockEventGroup, &framework->LockEvent);
  }
  if (!EfiError(status)) {
    status = FmpBootServices()->InstallProtocolInterface(&framework->Handle, &kEfiFirmwareManagementProtocolGuid,
                                                         EFI_NATIVE_INTERFACE, &framework->Fmp);
  }
  if (EfiError(status)) {
    // Handle is cleared so the teardown skips uninstalling and only closes the event and frees the
    // pool memory.
    framework->Handle = nullptr;
    (void)FmpFrameworkUninstall(framework);
    return status;
  }
  *result = framework;
  return EFI_SUCCESS;
}

// If uninstalling the protocol fails, the instance is left whole and still installed. Otherwise
// the event is closed and all memory is freed, so the pointer must not be used again.
EFI_STATUS FmpFrameworkUninstall(FmpFramework* framework) {
  EFI_STATUS status = EFI_SUCCESS;
  if (framework->Handle != nullptr) {
    status = FmpBootServices()->UninstallProtocolInterface(framework->Handle, &kEfiFirmwareManagementProtocolGuid,
                                                           &framework->Fmp);
    if (EfiError(status)) {
      return status;
    }
  }
  if (framework->LockEvent != nullptr) {
    (void)FmpBootServices()->CloseEvent(framework->LockEvent);
  }
  FmpFreePool(framework->ImageIdName);
  FmpFreePool(framework->VersionName);
  FmpFreePool(framework);
  return status;
}
