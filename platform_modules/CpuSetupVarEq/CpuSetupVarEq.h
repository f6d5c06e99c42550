// CpuSetupVarEq: keeps five entries of the in-memory table variable "VarEq"
// for the platform's setup code, and at setup's request removes the ESRT
// entry of one firmware class.
#pragma once

#include "KivBase.h"

#include "DxeServices.h"

inline constexpr char16_t kVarEqName[] = u"VarEq";
inline constexpr u32 kVarEqEntries = 1024;  // u16 each, 2048 bytes
// The platform information protocol's memory size (u32) and the "CpuSetup"
// variable.
inline constexpr u32 kPlatformInfoMemorySize = 336;
inline constexpr char16_t kCpuSetupName[] = u"CpuSetup";
inline constexpr u32 kCpuSetupSize = 1041;
inline constexpr char16_t kSetupCpuFeaturesName[] = u"SetupCpuFeatures";
inline constexpr u32 kSetupCpuFeaturesSize = 183;

#pragma pack(push, 1)
struct EFI_SYSTEM_RESOURCE_ENTRY {
  EFI_GUID FwClass;  // offset 0
  u32 FwType;        // offset 16
  u32 FwVersion;
  u32 LowestSupportedFwVersion;
  u32 CapsuleFlags;
  u32 LastAttemptVersion;
  u32 LastAttemptStatus;
};
#pragma pack(pop)
static_assert(sizeof(EFI_SYSTEM_RESOURCE_ENTRY) == 40);

// The platform's ESRT management protocol; slots nobody here calls are
// plain pointers.
struct ESRT_MANAGEMENT_PROTOCOL {
  EFI_STATUS(EFIAPI* GetVariableEsrtEntry)(const EFI_GUID* FwClass, EFI_SYSTEM_RESOURCE_ENTRY* Entry);
  void* UpdateVariableEsrtEntry;
  void* RegisterEsrtEntry;
  EFI_STATUS(EFIAPI* UnRegisterEsrtEntry)(const EFI_GUID* FwClass);
  void* SyncEsrtFmp;
  void* LockEsrtRepository;
};

// The memory size class of "VarEq" entries 9 and 10.
u16 MemorySizeClass(u32 memorySize);
// The entry body: the status of the "Setup" read. The system table is the
// ESRT notification's context.
[[nodiscard]] EFI_STATUS UpdateCpuSetupVarEq(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
// One read-modify-write of "VarEq": a stored copy that is non-volatile or
// reachable at runtime is deleted and the table starts from zeros. Returns
// the status of the write (EFI_INVALID_PARAMETER for an index past the
// table).
[[nodiscard]] EFI_STATUS UpdateVarEqEntry(const EFI_RUNTIME_SERVICES* runtime, u16 index, u16 value);
// The notification; the context is the system table.
extern "C" void EFIAPI RemoveFirmwareClassEsrtEntry(EFI_EVENT Event, void* Context);
