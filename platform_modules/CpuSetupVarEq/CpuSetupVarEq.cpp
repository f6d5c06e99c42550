// CpuSetupVarEq: five entries of the "VarEq" table variable kept for
// setup, and the ESRT entry of one firmware class removed at its request.
#include "CpuSetupVarEq.h"

#include <string.h>

#include "ByteReader.h"
#include "PlatformGuids.h"
#include "SetupVariable.h"

namespace {

constexpr u32 kVarEqAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
// A stored copy with either of these is not the in-memory table.
constexpr u32 kVarEqForeignAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS;

// Reads a variable of at most size bytes into data (zeros past what is
// stored).
EFI_STATUS ReadVariable(const EFI_RUNTIME_SERVICES* runtime, const CHAR16* name, const EFI_GUID& guid, u8* data,
                        UINTN size, u32* attributes = nullptr) {
  return ReadVariableZeroed(runtime, name, guid, data, &size, attributes);
}

void WriteEntry(const EFI_RUNTIME_SERVICES* runtime, u16 index, u16 value) {
  // The table is a hint for setup's forms; a failed write leaves the entry
  // at its default, which is all the platform can do about it.
  (void)UpdateVarEqEntry(runtime, index, value);
}

}  // namespace

u16 MemorySizeClass(u32 memorySize) {
  constexpr u32 kUpperBounds[] = {1024, 1536, 2048, 2560, 4096, 8192};
  u16 sizeClass = 0;
  while (sizeClass < KIV_ARRAY_COUNT(kUpperBounds) && memorySize > kUpperBounds[sizeClass]) {
    sizeClass++;
  }
  return sizeClass;
}

EFI_STATUS UpdateVarEqEntry(const EFI_RUNTIME_SERVICES* runtime, u16 index, u16 value) {
  if (index >= kVarEqEntries) {
    return EFI_INVALID_PARAMETER;
  }
  u8 table[kVarEqEntries * 2];
  u32 attributes = 0;
  const EFI_STATUS read = ReadVariable(runtime, kVarEqName, gSetupVariableGuid, table, sizeof(table), &attributes);
  if (EfiError(read)) {
    memset(table, 0, sizeof(table));
  } else if ((attributes & kVarEqForeignAttributes) != 0) {
    EFI_STATUS deleted = runtime->SetVariable(kVarEqName, &gSetupVariableGuid, attributes, 0, nullptr);
    if (EfiError(deleted)) {
      return deleted;
    }
    memset(table, 0, sizeof(table));
  }
  table[index * 2] = static_cast<u8>(value);
  table[index * 2 + 1] = static_cast<u8>(value >> 8);
  return runtime->SetVariable(kVarEqName, &gSetupVariableGuid, kVarEqAttributes, sizeof(table), table);
}

extern "C" void EFIAPI RemoveFirmwareClassEsrtEntry(EFI_EVENT, void* Context) {
  const auto* systemTable = static_cast<const EFI_SYSTEM_TABLE*>(Context);
  void* interface = nullptr;
  if (systemTable == nullptr ||
      EfiError(systemTable->BootServices->LocateProtocol(&gEsrtManagementProtocolGuid, nullptr, &interface))) {
    return;
  }
  auto* esrt = static_cast<const ESRT_MANAGEMENT_PROTOCOL*>(interface);
  EFI_SYSTEM_RESOURCE_ENTRY entry{};
  if (!EfiError(esrt->GetVariableEsrtEntry(&gFirmwareClassGuid1, &entry))) {
    // Nothing more to do when the repository refuses: the entry stays listed.
    (void)esrt->UnRegisterEsrtEntry(&gFirmwareClassGuid1);
  }
}

EFI_STATUS UpdateCpuSetupVarEq(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_BOOT_SERVICES* boot = SystemTable->BootServices;
  const EFI_RUNTIME_SERVICES* runtime = SystemTable->RuntimeServices;
  void* platformInfo = nullptr;
  if (!EfiError(boot->LocateProtocol(&gPlatformInfoProtocolGuid, nullptr, &platformInfo))) {
    u32 memorySize = 0;
    if (ByteReader(platformInfo, kPlatformInfoMemorySize + 4).ReadU32(kPlatformInfoMemorySize, &memorySize)) {
      const u16 sizeClass = MemorySizeClass(memorySize);
      WriteEntry(runtime, 9, sizeClass);
      WriteEntry(runtime, 10, sizeClass);
    }
  }

  u8 setup[kSetupVariableSize];
  const EFI_STATUS setupStatus = ReadVariable(runtime, kSetupVariableName, gSetupVariableGuid, setup, sizeof(setup));
  if (!EfiError(setupStatus)) {
    if (setup[kSetupCpuOption] != 3 && setup[kSetupCpuOption] != 4) {
      WriteEntry(runtime, 37, 1);
    }
    if (setup[kSetupEsrtRemoval] == 0) {
      EFI_EVENT event = nullptr;
      void* registration = nullptr;
      // Without the event the entry stays in the ESRT; the table is still
      // kept.
      (void)CreateProtocolNotifyEvent(boot, EFI_END_OF_DXE_EVENT_GROUP_GUID, RemoveFirmwareClassEsrtEntry, SystemTable,
                                      true, &registration, &event);
    }
  }

  u8 cpuSetup[kCpuSetupSize];
  u8 features[kSetupCpuFeaturesSize];
  if (!EfiError(ReadVariable(runtime, kCpuSetupName, gCpuSetupGuid, cpuSetup, sizeof(cpuSetup))) &&
      !EfiError(ReadVariable(runtime, kSetupCpuFeaturesName, gSetupVariableGuid, features, sizeof(features)))) {
    WriteEntry(runtime, 39, cpuSetup[684]);
    WriteEntry(runtime, 36, cpuSetup[683]);
  }
  return setupStatus;
}
