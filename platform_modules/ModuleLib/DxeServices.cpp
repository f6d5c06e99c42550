// What the DXE drivers share beyond the system table: the HOB list, a
// variable read into a zeroed record, and protocol notify events.
#include "DxeServices.h"

#include <string.h>

#include "ModuleLib.h"

const void* DxeHobList(const EFI_SYSTEM_TABLE* systemTable) {
  // Reads the configuration table entry named kEfiHobListGuid.
  return GetSystemConfigurationTable(systemTable, kEfiHobListGuid);
}

EFI_STATUS ReadVariableZeroed(const EFI_RUNTIME_SERVICES* runtime, const CHAR16* name, const EFI_GUID& guid, u8* data,
                              UINTN* size, u32* attributes) {
  // On entry, *size must be the buffer's full capacity, since all of it is zeroed. A shorter
  // stored value then leaves zeros after it.
  memset(data, 0, *size);
  u32 stored = 0;
  const EFI_STATUS status = runtime->GetVariable(name, &guid, &stored, size, data);
  // Set whatever the status is. Because stored starts at 0, a call that never fills it reports 0.
  if (attributes != nullptr) {
    *attributes = stored;
  }
  return status;
}

EFI_STATUS CreateProtocolNotifyEvent(const EFI_BOOT_SERVICES* boot, const EFI_GUID& protocol, EFI_EVENT_NOTIFY notify,
                                     void* context, bool signalNow, void** registration, EFI_EVENT* event) {
  *event = nullptr;
  EFI_EVENT created = nullptr;
  // The event stays local until every step succeeds, so *event remains null on any failure.
  EFI_STATUS status = boot->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, context, &created);
  if (EfiError(status)) {
    return status;
  }
  status = boot->RegisterProtocolNotify(&protocol, created, registration);
  if (EfiError(status)) {
    (void)boot->CloseEvent(created);
    return status;
  }
  // Signalling at once runs notify now, so a protocol installed before this call is also seen.
  if (signalNow) {
    (void)boot->SignalEvent(created);
  }
  *event = created;
  return EFI_SUCCESS;
}
