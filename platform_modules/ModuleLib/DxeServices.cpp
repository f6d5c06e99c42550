#include "DxeServices.h"

#include "ModuleLib.h"

const void* DxeHobList(const EFI_SYSTEM_TABLE* systemTable) {
  if (systemTable->ConfigurationTable == nullptr) {
    return nullptr;
  }
  for (UINTN index = 0; index < systemTable->NumberOfTableEntries; index++) {
    const EFI_CONFIGURATION_TABLE& entry = systemTable->ConfigurationTable[index];
    if (GuidEquals(entry.VendorGuid, kEfiHobListGuid)) {
      return entry.VendorTable;
    }
  }
  return nullptr;
}

EFI_STATUS CreateProtocolNotifyEvent(const EFI_BOOT_SERVICES* boot, const EFI_GUID& protocol, EFI_EVENT_NOTIFY notify,
                                     void* context, bool signalNow, void** registration, EFI_EVENT* event) {
  *event = nullptr;
  EFI_EVENT created = nullptr;
  EFI_STATUS status = boot->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, context, &created);
  if (EfiError(status)) {
    return status;
  }
  status = boot->RegisterProtocolNotify(&protocol, created, registration);
  if (EfiError(status)) {
    (void)boot->CloseEvent(created);
    return status;
  }
  if (signalNow) {
    (void)boot->SignalEvent(created);
  }
  *event = created;
  return EFI_SUCCESS;
}
