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
