// Physical memory of the Linux programs: mappings of physical ranges and
// physically contiguous buffers, served by the first memory provider that
// starts (the secure SMM mailbox, the firmware's runtime buffer, the utility
// driver).
#pragma once

#include "ItemList.h"
#include "KivBase.h"
#include "KivStatus.h"
#include "KivUefiTypes.h"

struct MemoryAccessTable {
  // KIV_SUCCESS, or KIV_ERR_MAP_PHYSICAL / KIV_ERR_OUT_OF_MEMORY.
  KivStatus (*Map)(u64 physical, u32 size, void** virtualAddress);
  int (*Unmap)(void* virtualAddress, u32 size);
  KivStatus (*AllocBuffer)(u32 size, u64* physical, void** virtualAddress);
  void (*FreeBuffer)(u64 physical, u32 size);
  bool (*Init)();
};

extern const MemoryAccessTable SmmSecurityProvider;
extern const MemoryAccessTable RuntimeBufferProvider;
extern const MemoryAccessTable DriverProvider;
extern const MemoryAccessTable DevMemProvider;

struct PhysicalMapping {
  u64 Physical;
  void* Virtual;
  u32 Size;
};

// The live mappings, in the order they were made.
extern ItemList<PhysicalMapping> MappingList;

// The firmware's runtime buffer: named by the UEFI variable "VarRtmh" or
// answered to SMI 0x7F.
inline constexpr u8 kRuntimeBufferSmi = 0x7F;
inline constexpr u32 kRuntimeBufferDefaultLimit = 131072;
inline constexpr u32 kRuntimeBufferAddressOffset = 8;
inline constexpr u32 kRuntimeBufferLimitOffset = 16;
inline constexpr u32 kRuntimeBufferRecordSize = 24;
inline constexpr EFI_GUID kRuntimeBufferVariableGuid = {
    0x4696E96D, 0xE8D8, 0x4703, {0xBF, 0x7B, 0x95, 0xC0, 0xBF, 0x14, 0xF3, 0xE6}};
inline constexpr char kRuntimeBufferVariableName[] = "VarRtmh";

// Chooses the provider and obtains the SMI data buffer. KIV_SUCCESS when a
// provider serves it; KIV_ERR_MEMORY_MANAGER when a provider started (or the
// driver is open) without giving one, a failure that outweighs any earlier
// one of the start-up; else why the driver could not be had
// (GetDriverError). That is KIV_SUCCESS when no load was tried: nothing is
// selected then, but nothing says the run cannot go on.
KivStatus SelectMemoryMethod();

void* MapPhysicalMemory(u64 physical, u32 size);
int UnmapPhysicalMemory(void* virtualAddress, u32 size);
bool AllocPhysicalBuffer(u32 size, u64* physical, void** virtualAddress);
int FreePhysicalBuffer(u64 physical, u32 size);
// Exit hook: every mapping undone (the newest first), then the SMI data
// buffer given back; the firmware's secure buffer is given back first,
// through its mailbox while that is still mapped.
void ReleasePlatformMemory();
// The Linux layer never holds a secure SMM buffer of its own.
bool GetPlatformSmmBuffer(u64* bufferPhysical, void** bufferVirtual, u64* mailboxPhysical);
bool AllocDriverBuffer(u32 size, u64* physical, void** virtualAddress);

// Back to no provider, nothing mapped and /dev/mem closed: tests only.
void ResetPhysicalMemoryState();
