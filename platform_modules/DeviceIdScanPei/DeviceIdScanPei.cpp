// DeviceIdScanPei: at the end of PEI, the device list HOB's entries with
// known ids marked and the kind found reported.
#include "DeviceIdScanPei.h"

#include "ModuleLib.h"
#include "PlatformGuids.h"

namespace {

constexpr EFI_PEI_NOTIFY_DESCRIPTOR mEndOfPeiNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiEndOfPeiSignalPpiGuid,
    OnEndOfPeiScanDeviceIds};

}  // namespace

bool IsListedDeviceId(u16 deviceId) {
  for (u16 listed : kListedDeviceIds) {
    if (deviceId == listed) {
      return true;
    }
  }
  return false;
}

EFI_STATUS ScanDeviceIdTable(const EFI_PEI_SERVICES** peiServices, EFI_HOB_GUID_TYPE* hob) {
  const ByteReader data = GuidHobData(hob);
  u8* entries = GuidHobMutableData(hob);
  u8 kind = 0;
  for (u32 index = 0; index < kDeviceIdEntries; index++) {
    ByteReader entry;
    u8 present = 0;
    u16 deviceId = 0;
    if (!data.Sub(static_cast<u64>(index) * kDeviceIdEntrySize, kDeviceIdEntrySize, &entry) ||
        !entry.ReadU8(kDeviceIdPresent, &present) || !entry.ReadU16(kDeviceIdValue, &deviceId)) {
      break;
    }
    if (present == 0) {
      continue;
    }
    kind = IsListedDeviceId(deviceId) ? 2 : deviceId == kFurtherDeviceId ? 1 : 0;
    if (kind != 0) {
      entries[index * kDeviceIdEntrySize + kDeviceIdMark] = 1;
    }
  }
  if (auto* pcd = static_cast<const PCD_PPI*>(LocatePpiOrNull(peiServices, gPcdPpiGuid))) {
    // The marks stay whether or not the platform takes the PCD.
    (void)pcd->Set8(kPcdDeviceIdKind, kind);
  }
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI RegisterDeviceIdScan(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES** PeiServices) {
  // The scan is only a report; a module that cannot register has nothing to
  // undo.
  (void)(*PeiServices)->NotifyPpi(PeiServices, &mEndOfPeiNotify);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI OnEndOfPeiScanDeviceIds(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR*,
                                                     void*) {
  void* hobList = nullptr;
  EFI_STATUS status = (*PeiServices)->GetHobList(PeiServices, &hobList);
  if (EfiError(status)) {
    return status;
  }
  EFI_HOB_GUID_TYPE* hob = FindGuidHob(hobList, gDeviceIdListHobGuid);
  if (hob == nullptr) {
    return EFI_NOT_FOUND;
  }
  return ScanDeviceIdTable(PeiServices, hob);
}
