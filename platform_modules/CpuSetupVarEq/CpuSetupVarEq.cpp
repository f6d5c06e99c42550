// CpuSetupVarEq: five entries of the "VarEq" table variable kept for
// setup, and the ESRT entry of one firmware class removed at its request.
#include "CpuSetupVarEq.h"

#include <string.h>

#include "ByteReader.h"
#include "PlatformGuids.h"
#include "SetupVariable.h"

namespace {

constexpr uint32_t kVarEqAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS;
// A stored copy with either of these is not the in-memory table.
constexpr uint32_t kVarEqForeignAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS;

// Reads a variable of at most size bytes into data (zeros past what is
// stored).
EFI_STATUS ReadVariable(const EFI_RUNTIME_SERVICES* runtime, const CHAR16* name, const EFI_GUID& guid, uint8_t* data,
                        UINTN size, uint32_t* attributes = nullptr) {
  return ReadVariableZeroed(runtime, name, guid, data, &size, attributes);
}

void WriteEntry(const EFI_RUNTIME_SERVICES* runtime, uint16_t index, uint16_t value) {
  // The table is a hint for setup's forms; a failed write leaves the entry
  // at its default, which is all the platform can do about it.
  (void)UpdateVarEqEntry(runtime, index, value);
}

}  // namespace

uint16_t MemorySizeClass(uint32_t memorySize) {
  constexpr uint32_t kUpperBounds[] = {1024, 1536, 2048, 2560, 4096, 8192};
  uint16_t sizeClass = 0;
  while (sizeClass < KIV_ARRAY_COUNT(kUpperBounds) && memorySize > kUpperBounds[sizeClass]) {
    sizeClass++;
  }
  return sizeClass;
}

EFI_STATUS UpdateVarEqEntry(const EFI_RUNTIME_SERVICES* runtime, uint16_t index, uint16_t value) {
  if (index >= kVarEqEntries) {
    return EFI_INVALID_PARAMETER;
  }
  uint8_t table[kVarEqEntries * 2];
  uint32_t attributes = 0;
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
  table[index * 2] = static_cast<uint8_t>(value);
  table[index * 2 + 1] = static_cast<uint8_t>(value >> 8);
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
    uint32_t memorySize = 0;
    if (ByteReader(platformInfo, kPlatformInfoMemorySize + 4).ReadU32(kPlatformInfoMemorySize, &memorySize)) {
      const uint16_t sizeClass = MemorySizeClass(memorySize);
      WriteEntry(runtime, 9, sizeClass);
      WriteEntry(runtime, 10, sizeClass);
    }
  }

  uint8_t setup[kSetupVariableSize];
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

  uint8_t cpuSetup[kCpuSetupSize];
  uint8_t features[kSetupCpuFeaturesSize];
  if (!EfiError(ReadVariable(runtime, kCpuSetupName, gCpuSetupGuid, cpuSetup, sizeof(cpuSetup))) &&
      !EfiError(ReadVariable(runtime, kSetupCpuFeaturesName, gSetupVariableGuid, features, sizeof(features)))) {
    WriteEntry(runtime, 39, cpuSetup[684]);
    WriteEntry(runtime, 36, cpuSetup[683]);
  }
  return setupStatus;
}
