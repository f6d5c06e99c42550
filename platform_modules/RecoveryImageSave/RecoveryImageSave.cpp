// RecoveryImageSave: at a flash-update boot, the recovery image PEI handed
// over written as the recovery file on an EFI system partition.
#include "RecoveryImageSave.h"

#include <string.h>

#include "ImageHandoffHob.h"
#include "ModuleLib.h"
#include "PlatformGuids.h"

namespace {

constexpr char16_t kMissingHobMessage[] = u"Can't get Recovery Hob";

// The board code with an extension, in a buffer of kRecoveryNameLength
// characters.
void RecoveryName(const char16_t* extension, CHAR16* name) {
  size_t length = 0;
  for (const char16_t* part : {kRecoveryBoardCode, u".", extension}) {
    for (; *part != 0 && length + 1 < kRecoveryNameLength; part++) {
      name[length++] = *part;
    }
  }
  name[length] = 0;
}

// Opens a file of the root directory; a stale one is deleted first when
// asked for, since creating over an existing file does not truncate it.
EFI_STATUS CreateFresh(EFI_FILE_PROTOCOL* root, const CHAR16* name, EFI_FILE_PROTOCOL** file) {
  EFI_FILE_PROTOCOL* stale = nullptr;
  if (!EfiError(root->Open(root, &stale, name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0))) {
    if (stale->Delete(stale) != EFI_SUCCESS) {
      return EFI_ACCESS_DENIED;
    }
  }
  return root->Open(root, file, name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
}

// The file's size as the volume reports it.
EFI_STATUS FileSize(EFI_FILE_PROTOCOL* file, u64* size) {
  u8 buffer[sizeof(EFI_FILE_INFO) + kRecoveryNameLength * sizeof(CHAR16)];
  UINTN length = sizeof(buffer);
  EFI_STATUS status = file->GetInfo(file, &gEfiFileInfoGuid, &length, buffer);
  if (EfiError(status)) {
    return status;
  }
  EFI_FILE_INFO info;
  if (!ByteReader(buffer, length).Read(0, &info)) {
    return EFI_DEVICE_ERROR;
  }
  *size = info.FileSize;
  return EFI_SUCCESS;
}

// Gives the file the name, keeping the rest of its information.
EFI_STATUS Rename(EFI_FILE_PROTOCOL* file, const CHAR16* name) {
  u8 buffer[sizeof(EFI_FILE_INFO) + kRecoveryNameLength * sizeof(CHAR16)];
  UINTN length = sizeof(buffer);
  EFI_STATUS status = file->GetInfo(file, &gEfiFileInfoGuid, &length, buffer);
  if (EfiError(status)) {
    return status;
  }
  size_t characters = 0;
  while (name[characters] != 0) {
    characters++;
  }
  const size_t size = sizeof(EFI_FILE_INFO) + (characters + 1) * sizeof(CHAR16);
  EFI_FILE_INFO info;
  memcpy(&info, buffer, sizeof(info));
  info.Size = size;
  memcpy(buffer, &info, sizeof(info));
  memcpy(buffer + sizeof(info), name, (characters + 1) * sizeof(CHAR16));
  return file->SetInfo(file, &gEfiFileInfoGuid, size, buffer);
}

}  // namespace

EFI_STATUS WriteRecoveryFile(EFI_FILE_PROTOCOL* root, const void* image, u32 size) {
  CHAR16 finalName[kRecoveryNameLength];
  CHAR16 temporaryName[kRecoveryNameLength];
  RecoveryName(u"cap", finalName);
  RecoveryName(u"tmp", temporaryName);

  EFI_FILE_PROTOCOL* file = nullptr;
  EFI_STATUS status = CreateFresh(root, temporaryName, &file);
  if (EfiError(status)) {
    return status;
  }
  UINTN written = size;
  status = file->Write(file, &written, image);
  if (!EfiError(status) && written != size) {
    status = EFI_VOLUME_FULL;
  }
  if (!EfiError(status)) {
    status = file->Flush(file);
  }
  u64 stored = 0;
  if (!EfiError(status)) {
    status = FileSize(file, &stored);
  }
  if (!EfiError(status) && stored != size) {
    status = EFI_VOLUME_FULL;
  }
  // Only a complete copy replaces the old file.
  if (!EfiError(status)) {
    EFI_FILE_PROTOCOL* old = nullptr;
    if (!EfiError(root->Open(root, &old, finalName, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0)) &&
        old->Delete(old) != EFI_SUCCESS) {
      status = EFI_ACCESS_DENIED;
    }
  }
  if (!EfiError(status)) {
    status = Rename(file, finalName);
  }
  if (EfiError(status)) {
    // Whatever the delete reports, the handle is closed by it.
    (void)file->Delete(file);
    return status;
  }
  return file->Close(file);
}

extern "C" void EFIAPI SaveRecoveryImageToEsp(EFI_EVENT, void* Context) {
  const auto* systemTable = static_cast<const EFI_SYSTEM_TABLE*>(Context);
  EFI_BOOT_SERVICES* boot = systemTable->BootServices;
  const EFI_HOB_GUID_TYPE* hob = FindGuidHob(DxeHobList(systemTable), gRecoveryImageHobGuid);
  u64 address = 0;
  u32 size = 0;
  if (hob == nullptr || !GuidHobData(hob).ReadU64(kImageHandoffAddressData, &address) ||
      !GuidHobData(hob).ReadU32(kImageHandoffSizeData, &size) || address == 0 || size == 0 ||
      address > UINTPTR_MAX - size) {
    // The message is all this driver can tell; the pause lets it be read.
    (void)systemTable->ConOut->OutputString(systemTable->ConOut, kMissingHobMessage);
    (void)boot->Stall(kMissingHobStall);
    return;
  }
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EfiError(boot->LocateHandleBuffer(ByProtocol, &gEfiPartTypeSystemPartGuid, nullptr, &count, &handles))) {
    return;
  }
  const void* image = reinterpret_cast<const void*>(static_cast<uintptr_t>(address));
  for (UINTN index = 0; index < count; index++) {
    void* interface = nullptr;
    EFI_FILE_PROTOCOL* root = nullptr;
    if (EfiError(boot->HandleProtocol(handles[index], &gEfiSimpleFileSystemProtocolGuid, &interface))) {
      continue;
    }
    auto* fileSystem = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(interface);
    if (EfiError(fileSystem->OpenVolume(fileSystem, &root))) {
      continue;
    }
    const EFI_STATUS written = WriteRecoveryFile(root, image, size);
    (void)root->Close(root);
    if (!EfiError(written)) {
      break;
    }
  }
  (void)boot->FreePool(handles);
}

EFI_STATUS RegisterRecoverySave(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  if (!HobListBootMode(DxeHobList(SystemTable), &bootMode) || bootMode != BOOT_ON_FLASH_UPDATE) {
    return EFI_SUCCESS;
  }
  EFI_EVENT event = nullptr;
  void* registration = nullptr;
  return CreateProtocolNotifyEvent(SystemTable->BootServices, gRecoverySaveSignalGuid, SaveRecoveryImageToEsp,
                                   SystemTable, false, &registration, &event);
}
