// RecoveryImageCopyPei: at the end of PEI, the recovery image copied into
// pages that survive into DXE and named in a hand-off HOB.
#include "RecoveryImageCopyPei.h"

#include <string.h>

#include "ImageHandoffHob.h"
#include "ModuleLib.h"
#include "PlatformGuids.h"

namespace {

constexpr EFI_PEI_NOTIFY_DESCRIPTOR mDxeIplNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiDxeIplPpiGuid,
    CopyRecoveryImageToMemory};

}  // namespace

extern "C" EFI_STATUS EFIAPI RegisterRecoveryImageCopy(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  return (*PeiServices)->NotifyPpi(PeiServices, &mDxeIplNotify);
}

extern "C" EFI_STATUS EFIAPI CopyRecoveryImageToMemory(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR*,
                                                       void*) {
  void* hobList = nullptr;
  EFI_STATUS status = (*PeiServices)->GetHobList(PeiServices, &hobList);
  if (EfiError(status)) {
    return status;
  }
  const EFI_HOB_GUID_TYPE* source = FindGuidHob(hobList, gRecoveryImageSourceHobGuid);
  if (source == nullptr) {
    return EFI_NOT_FOUND;
  }
  u64 imageAddress = 0;
  u32 imageSize = 0;
  ByteReader data = GuidHobData(source);
  if (!data.ReadU64(kImageHandoffAddressData, &imageAddress) || !data.ReadU32(kImageHandoffSizeData, &imageSize)) {
    return EFI_NOT_FOUND;
  }
  // The source lies in PEI's memory, below 4 GiB; an image reaching past the
  // address space is not one.
  if (imageAddress > UINTPTR_MAX - imageSize) {
    return EFI_NOT_FOUND;
  }
  const u64 pages = (static_cast<u64>(imageSize) + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
  EFI_PHYSICAL_ADDRESS copy = 0;
  status = (*PeiServices)->AllocatePages(PeiServices, EfiBootServicesData, static_cast<UINTN>(pages), &copy);
  if (EfiError(status)) {
    return status;
  }
  if (imageSize != 0) {
    memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(copy)),
           reinterpret_cast<const void*>(static_cast<uintptr_t>(imageAddress)), imageSize);
  }
  void* hob = nullptr;
  status = (*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, sizeof(ImageHandoffHob), &hob);
  if (EfiError(status)) {
    return status;
  }
  // The status byte and the unused bytes are the consumer's business: only
  // the name, the address and the size are written.
  auto* bytes = static_cast<u8*>(hob);
  memcpy(bytes + offsetof(ImageHandoffHob, Header.Name), &gRecoveryImageHobGuid, sizeof(EFI_GUID));
  memcpy(bytes + offsetof(ImageHandoffHob, ImageAddress), &copy, sizeof(copy));
  memcpy(bytes + offsetof(ImageHandoffHob, ImageSize), &imageSize, sizeof(imageSize));
  return EFI_SUCCESS;
}
