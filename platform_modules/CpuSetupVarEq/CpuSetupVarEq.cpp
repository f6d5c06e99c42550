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
EFI_STATUS ReadVariable(const DXE_SERVICES* services, const CHAR16* name, const EFI_GUID& guid, uint8_t* data,
                        UINTN size, uint32_t* attributes = nullptr) {
  memset(data, 0, size);
  uint32_t stored = 0;
  EFI_STATUS status = services->GetVariable(name, &guid, &stored, &size, data);
  if (attributes != nullptr) {
    *attributes = stored;
  }
  return status;
}

void WriteEntry(const DXE_SERVICES* services, uint16_t index, uint16_t value) {
  // The table is a hint for setup's forms; a failed write leaves the entry
  // at its default, which is all the platform can do about it.
  (void)UpdateVarEqEntry(services, index, value);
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

EFI_STATUS UpdateVarEqEntry(const DXE_SERVICES* services, uint16_t index, uint16_t value) {
  if (index >= kVarEqEntries) {
    return EFI_INVALID_PARAMETER;
  }
  uint8_t table[kVarEqEntries * 2];
  uint32_t attributes = 0;
  const EFI_STATUS read = ReadVariable(services, kVarEqName, gSetupVariableGuid, table, sizeof(table), &attributes);
  if (EfiError(read)) {
    memset(table, 0, sizeof(table));
  } else if ((attributes & kVarEqForeignAttributes) != 0) {
    EFI_STATUS deleted = services->SetVariable(kVarEqName, &gSetupVariableGuid, attributes, 0, nullptr);
    if (EfiError(deleted)) {
      return deleted;
    }
    memset(table, 0, sizeof(table));
  }
  table[index * 2] = static_cast<uint8_t>(value);
  table[index * 2 + 1] = static_cast<uint8_t>(value >> 8);
  return services->SetVariable(kVarEqName, &gSetupVariableGuid, kVarEqAttributes, sizeof(table), table);
}

extern "C" void EFIAPI RemoveFirmwareClassEsrtEntry(EFI_EVENT, void* Context) {
  auto* services = static_cast<const DXE_SERVICES*>(Context);
  void* interface = nullptr;
  if (services == nullptr || EfiError(services->LocateProtocol(&gEsrtManagementProtocolGuid, nullptr, &interface))) {
    return;
  }
  auto* esrt = static_cast<const ESRT_MANAGEMENT_PROTOCOL*>(interface);
  EFI_SYSTEM_RESOURCE_ENTRY entry{};
  if (!EfiError(esrt->GetVariableEsrtEntry(&gFirmwareClassGuid1, &entry))) {
    // Nothing more to do when the repository refuses: the entry stays listed.
    (void)esrt->UnRegisterEsrtEntry(&gFirmwareClassGuid1);
  }
}

EFI_STATUS UpdateCpuSetupVarEq(const DXE_SERVICES* services) {
  void* platformInfo = nullptr;
  if (!EfiError(services->LocateProtocol(&gPlatformInfoProtocolGuid, nullptr, &platformInfo))) {
    uint32_t memorySize = 0;
    if (ByteReader(platformInfo, kPlatformInfoMemorySize + 4).ReadU32(kPlatformInfoMemorySize, &memorySize)) {
      const uint16_t sizeClass = MemorySizeClass(memorySize);
      WriteEntry(services, 9, sizeClass);
      WriteEntry(services, 10, sizeClass);
    }
  }

  uint8_t setup[kSetupVariableSize];
  const EFI_STATUS setupStatus = ReadVariable(services, kSetupVariableName, gSetupVariableGuid, setup, sizeof(setup));
  if (!EfiError(setupStatus)) {
    if (setup[kSetupCpuOption] != 3 && setup[kSetupCpuOption] != 4) {
      WriteEntry(services, 37, 1);
    }
    if (setup[kSetupEsrtRemoval] == 0) {
      EFI_EVENT event = nullptr;
      void* registration = nullptr;
      // Without the event the entry stays in the ESRT; the table is still
      // kept.
      if (!EfiError(services->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RemoveFirmwareClassEsrtEntry,
                                          const_cast<DXE_SERVICES*>(services), &event))) {
        if (EfiError(services->RegisterProtocolNotify(&gEfiEndOfDxeEventGroupGuid, event, &registration))) {
          (void)services->CloseEvent(event);
        } else {
          (void)services->SignalEvent(event);
        }
      }
    }
  }

  uint8_t cpuSetup[kCpuSetupSize];
  uint8_t features[kSetupCpuFeaturesSize];
  if (!EfiError(ReadVariable(services, kCpuSetupName, gCpuSetupGuid, cpuSetup, sizeof(cpuSetup))) &&
      !EfiError(ReadVariable(services, kSetupCpuFeaturesName, gSetupVariableGuid, features, sizeof(features)))) {
    WriteEntry(services, 39, cpuSetup[684]);
    WriteEntry(services, 36, cpuSetup[683]);
  }
  return setupStatus;
}
