// The operating-system service interface: everything the shared core needs
// from the platform it runs on. The Linux layer and the UEFI layer each fill
// one OsServiceTable; tests plug a fake table in. The core calls nothing else
// of the host.
#pragma once

#include <stdio.h>

#include "ItemList.h"
#include "KivBase.h"
#include "KivStatus.h"
#include "KivUefiTypes.h"

struct ArgRecord;
using ArgList = ItemList<ArgRecord*>;

// Register frame passed with a port write; an SMI write carries the SMI
// buffer's physical address in Ebx and gets the firmware's answer back in it.
#pragma pack(push, 1)
struct VARAZIDU_CPU_CONTEXT {
  u32 Edi;  // offset 0
  u32 Esi;  // offset 4
  u32 Ebp;  // offset 8
  u32 Ebx;  // offset 12
  u32 Edx;  // offset 16
  u32 Ecx;  // offset 20
  u32 Eax;  // offset 24
};
#pragma pack(pop)
static_assert(sizeof(VARAZIDU_CPU_CONTEXT) == 28);
static_assert(offsetof(VARAZIDU_CPU_CONTEXT, Ebx) == 12);

// Answers of GetFileKind.
enum : u8 {
  FILE_KIND_MISSING = 0,  // nothing there, or not reachable
  FILE_KIND_REGULAR = 1,
  FILE_KIND_OTHER = 2,  // a directory, device, pipe or socket
};

// A wall-clock time as the platform's time zone shows it.
struct KivLocalTime {
  u16 Year;   // e.g. 2026
  u8 Month;   // 1-12
  u8 Day;     // 1-31
  u8 Hour;    // 0-23
  u8 Minute;  // 0-59
  u8 Second;  // 0-60
};

// The recovery image as a file on the EFI system partition, where the
// firmware's recovery path finds it at the next start.
struct EspRecoveryOperations {
  // True, and the partition chosen as the recovery target, when the
  // platform has one (Linux: its mount point exists).
  bool (*DetectEspMount)();
  bool (*IsEspTarget)();
  // Remembers the image to write under fileName; the caller keeps it.
  void (*SetEspTargetFile)(const char* fileName, const void* image, u32 size);
  // Writes the remembered image; true when it reached the partition whole.
  bool (*WriteEspTargetFile)();
};

// Every slot is filled by a complete platform. Slots a platform leaves null
// say so below; the wrappers then give the neutral answer noted there.
struct OsServiceTable {
  // Zero-filled block, null when memory is exhausted.
  void* (*MemAlloc)(u32 size);
  // Frees a block; null is ignored. Returns 1.
  int (*MemFree)(void* block);
  // A block MemFree frees whose bytes are left as they come, for a caller
  // that writes all of them before it reads any (a whole file, an image
  // copy); null when memory is exhausted. Null slot: MemAlloc serves, and
  // the block comes zero-filled.
  void* (*MemAllocUncleared)(u32 size);
  // Waits for one key without echo; -1 at end of input (never blocks then).
  int (*GetKey)();
  // unlock 0 locks, nonzero unlocks; -1 when the platform cannot.
  int (*KeyboardLock)(u8 unlock);
  void (*SleepMs)(int milliseconds);
  void (*RebootSystem)();
  void (*PowerOffSystem)();
  // Reports, cleans up and ends the run with gStatus. Does not return.
  void (*ExitProgram)(ArgList* args);
  // Platform start-up; returns gStatus.
  KivStatus (*PlatformStartUp)(ArgList* args);
  // The machine's SMI command port; KIV_SUCCESS, with a default port when
  // the platform declares none.
  KivStatus (*GetSmiCommandPort)(u16* port);
  // Table length, 0 when it cannot be read. A null buffer asks for the length.
  u32 (*ReadAcpiTable)(u32 signature, void* buffer, u32 bufferSize);
  // KIV_SUCCESS and a MemAlloc block the caller frees; KIV_ERR_UNDEFINED
  // when it cannot be read.
  KivStatus (*ReadEfiVariable)(const char* name, const EFI_GUID* guid, u8** data, u32* size);
  KivStatus (*WriteEfiVariable)(const char* name, const EFI_GUID* guid, const u8* data, u32 size);
  const char* (*GetProgramPath)();
  u32 (*IoRead8)(u16 port);
  u32 (*IoRead16)(u16 port);
  u32 (*IoRead32)(u16 port);
  void (*IoWrite16)(u16 port, u32 value);
  void (*IoWrite32)(u16 port, u32 value);
  void (*IoWrite8WithRegisters)(u16 port, u8 value, VARAZIDU_CPU_CONTEXT* frame);
  void (*SmiWrite8)(u16 port, u8 value);
  // Virtual address of a physical range, null when it cannot be mapped.
  void* (*MapPhysicalMemory)(u64 physical, u32 size);
  int (*UnmapPhysicalMemory)(void* virtualAddress, u32 size);
  bool (*AllocPhysicalBuffer)(u32 size, u64* physical, void** virtualAddress);
  int (*FreePhysicalBuffer)(u64 physical, u32 size);
  // Effective user id. Null: the platform has no user rights (UEFI shell),
  // and the root check is skipped.
  int (*GetEffectiveUserId)();
  // What a path names, links followed: FILE_KIND_*. Null: the platform cannot
  // tell, and the core takes any path it can open for reading as a file.
  u8 (*GetFileKind)(const char* path);
  // The "/logfile:" file, created or truncated and opened for writing; null
  // unless the path names a regular file (not through a link) or nothing,
  // and when it is the same file as protectedPath (null: none). A refused
  // file is neither created nor truncated. Null: the platform has no links,
  // pipes or devices among its file paths (UEFI shell); the core then opens
  // the path "wb" and tells files apart by their path text only.
  FILE* (*CreateLogFile)(const char* path, const char* protectedPath);
  // The current local time; false when the platform cannot tell. Null: the
  // platform has no clock.
  bool (*GetLocalTime)(KivLocalTime* time);
  // True with the secure SMM buffer the platform already holds (its physical
  // and virtual address) and the mailbox's physical address. Null: the
  // platform never holds one, and the mailbox lock asks the firmware.
  bool (*GetPlatformSmmBuffer)(u64* bufferPhysical, void** bufferVirtual, u64* mailboxPhysical);
  // Waits for the user to read a full page of the usage screen, with flash
  // access given back, and starts a new page. KIV_SUCCESS, or the firmware's
  // refusal to give the access back. Null: the platform's console scrolls
  // back, and the usage screen never pauses (Linux).
  KivStatus (*PauseUsagePage)();
  // The recovery file. Null: the platform cannot write one, and no
  // partition is ever found.
  const EspRecoveryOperations* EspRecovery;
  // Holds (hold 1) or lets through (0) a request from outside the run to
  // stop it (a signal on Linux), from the run's first write until its last
  // (BeginUpdateWrite, EndUpdateWrites). Letting through is a safe point: a
  // request pending then ends the run through ExitProgram, and the call does
  // not return. Null: nothing from outside stops the platform's runs (UEFI
  // shell).
  void (*HoldStopRequests)(u8 hold);
  // True once a request from outside the run to stop it has come, held or
  // not, also while the run is ending: the core asks it before it takes the
  // machine down (SwitchMachineNow). Null: nothing from outside stops the
  // platform's runs.
  bool (*StopRequested)();
  // Returns the platform layer's run state to what a new process has
  // (ResetCoreState). Null: the layer keeps no state between runs beyond
  // what installing it sets.
  void (*ResetPlatformState)();
};

// The platform's table. The program's entry installs it before KivMain.
extern const OsServiceTable* gOsServices;

void InstallOsServices(const OsServiceTable* table);

inline void* MemAlloc(u32 size) { return gOsServices->MemAlloc(size); }
inline int MemFree(void* block) { return gOsServices->MemFree(block); }
// Frees the block a holder points at, if it holds one, and leaves the holder
// null, so that a holder can be freed twice and a reset that finds nothing
// held calls no platform service (it may run before a table is installed).
template <typename T>
inline void FreeAndForget(T** holder) {
  if (*holder != nullptr) {
    (void)MemFree(*holder);
    *holder = nullptr;
  }
}
inline void* MemAllocUncleared(u32 size) {
  return gOsServices->MemAllocUncleared != nullptr ? gOsServices->MemAllocUncleared(size) : MemAlloc(size);
}
// A MemAlloc copy of the first length characters of text, terminated; null
// when memory is exhausted.
char* StrDuplicate(const char* text, u32 length);
inline int GetKey() { return gOsServices->GetKey(); }
inline int KeyboardLock(u8 unlock) { return gOsServices->KeyboardLock(unlock); }
inline void SleepMs(int milliseconds) { gOsServices->SleepMs(milliseconds); }
inline KivStatus PlatformStartUp(ArgList* args) { return gOsServices->PlatformStartUp(args); }
// The current local time; all zeros, and false, when the platform has no
// clock or cannot tell.
inline bool GetLocalTime(KivLocalTime* time) {
  *time = {};
  return gOsServices->GetLocalTime != nullptr && gOsServices->GetLocalTime(time);
}
[[noreturn]] void ExitProgram(ArgList* args);
