// The recovery image in the UEFI shell: written as a file on the first EFI
// system partition that takes it.
#include "UefiLayerState.h"

namespace Uefi {

namespace {

constinit CHAR16 mTargetName[kNameUnits] = {};
constinit const u8* mImage = nullptr;
constinit u32 mImageSize = 0;
constinit bool mEspTarget = false;

// Every byte of the image, in as many writes as the file system takes.
bool WriteAll(EFI_FILE_PROTOCOL* file) {
  u32 written = 0;
  while (written < mImageSize) {
    UINTN count = mImageSize - written;
    if (EfiError(file->Write(file, &count, mImage + written)) || count == 0 || count > mImageSize - written) {
      return false;
    }
    written += static_cast<u32>(count);
  }
  return true;
}

// The shell's file system opens an existing file without cutting it, so a
// shorter image would leave the old file's tail behind it: an older file is
// removed first. A file that cannot be removed is left as it was. A write
// that fails removes what it wrote; the file is closed on every path.
bool WriteInRoot(EFI_FILE_PROTOCOL* root) {
  EFI_FILE_PROTOCOL* file = nullptr;
  if (!EfiError(root->Open(root, &file, mTargetName, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0))) {
    if (file->Delete(file) != EFI_SUCCESS) {  // closes the file either way
      return false;
    }
  }
  file = nullptr;
  if (EfiError(
          root->Open(root, &file, mTargetName, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0))) {
    return false;
  }
  if (!WriteAll(file) || EfiError(file->Flush(file))) {
    (void)file->Delete(file);
    return false;
  }
  return !EfiError(file->Close(file));
}

bool WriteToPartition(EFI_HANDLE handle) {
  const EFI_BOOT_SERVICES* boot = BootServices();
  void* devicePath = nullptr;
  void* fileSystem = nullptr;
  if (EfiError(boot->HandleProtocol(handle, &kDevicePathProtocolGuid, &devicePath)) ||
      EfiError(boot->HandleProtocol(handle, &kSimpleFileSystemProtocolGuid, &fileSystem)) || fileSystem == nullptr) {
    return false;
  }
  auto* volume = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(fileSystem);
  EFI_FILE_PROTOCOL* root = nullptr;
  if (EfiError(volume->OpenVolume(volume, &root)) || root == nullptr) {
    return false;
  }
  const bool written = WriteInRoot(root);
  (void)root->Close(root);
  return written;
}

}  // namespace

void ResetRecoveryTarget() {
  mEspTarget = false;
  mTargetName[0] = 0;
  mImage = nullptr;
  mImageSize = 0;
}

// The firmware finds its partitions at the write: nothing is mounted here
// to look for first.
bool DetectEspMount() {
  mEspTarget = true;
  return true;
}

bool IsEspTarget() { return mEspTarget; }

void SetEspTargetFile(const char* fileName, const void* image, u32 size) {
  if (!WidenName(fileName, mTargetName)) {
    mTargetName[0] = 0;  // nothing is written under a shortened name
  }
  mImage = static_cast<const u8*>(image);
  mImageSize = size;
}

// Every partition gets its copy: the firmware may look on any of them.
bool WriteEspTargetFile() {
  if (mTargetName[0] == 0 || (mImage == nullptr && mImageSize > 0)) {
    return false;
  }
  const EFI_BOOT_SERVICES* boot = BootServices();
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EfiError(boot->LocateHandleBuffer(ByProtocol, &kEfiSystemPartitionGuid, nullptr, &count, &handles)) ||
      handles == nullptr) {
    return false;
  }
  bool anyWritten = false;
  for (UINTN index = 0; index < count; index++) {
    anyWritten = WriteToPartition(handles[index]) || anyWritten;
  }
  (void)boot->FreePool(handles);
  return anyWritten;
}

}  // namespace Uefi
