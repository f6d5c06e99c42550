// UEFI variables on Linux: through efivarfs, or through the older sysfs
// interface where only that one exists.
#pragma once

#include "KivCore.h"

enum : u32 {
  EFI_VARS_MODE_NONE = 0,      // not determined yet, or no interface
  EFI_VARS_MODE_EFIVARFS = 1,  // one file per variable: 4 attribute bytes, then the data
  EFI_VARS_MODE_LEGACY = 2,    // one directory per variable with a "data" file
};

inline constexpr u64 kEfivarfsMagic = 0xDE5E81E4;
// The immutable inode flag, which efivarfs sets on most variable files.
inline constexpr u32 kFsImmutableFlag = 0x10;
// Non-volatile, boot-service and runtime access: written with every variable.
inline constexpr u32 kEfiVariableAttributes = 7;

// The record the legacy interface takes in "raw_var" and "new_var".
#pragma pack(push, 1)
struct LegacyEfiVariable {
  u16 VariableName[512];  // offset 0: the name widened to 16 bits, zero filled
  EFI_GUID VendorGuid;    // offset 1024
  u64 DataSize;           // offset 1040
  u8 Data[1024];          // offset 1048
  u64 Status;             // offset 2072
  u32 Attributes;         // offset 2080
};
#pragma pack(pop)
static_assert(sizeof(LegacyEfiVariable) == 2084);
static_assert(offsetof(LegacyEfiVariable, VendorGuid) == 1024);
static_assert(offsetof(LegacyEfiVariable, DataSize) == 1040);
static_assert(offsetof(LegacyEfiVariable, Data) == 1048);
static_assert(offsetof(LegacyEfiVariable, Status) == 2072);
static_assert(offsetof(LegacyEfiVariable, Attributes) == 2080);

// The interface in use (EFI_VARS_MODE_*). A found interface is kept for the
// run; none found is looked for again on the next call.
u32 GetEfiVarsMode();

// KIV_SUCCESS with a MemAlloc block the caller frees; KIV_ERR_UNDEFINED when
// the variable is missing, shorter than its attribute bytes, unreadable, or
// no interface exists.
KivStatus ReadEfiVariable(const char* name, const EFI_GUID* guid, u8** data, u32* size);

// KIV_SUCCESS; KIV_ERR_UNDEFINED when the write failed or no interface
// exists (a variable that efivarfs does not have yet goes through the legacy
// interface, which efivarfs systems lack); KIV_ERR_FILE_OPEN,
// KIV_ERR_FILE_READ or KIV_ERR_FILE_WRITE from the flag change.
KivStatus WriteEfiVariable(const char* name, const EFI_GUID* guid, const u8* data, u32 size);

// Sets (set nonzero) or clears the immutable flag of a file. KIV_SUCCESS, or
// KIV_ERR_FILE_OPEN when the file does not open, KIV_ERR_FILE_READ when its
// flags cannot be read, KIV_ERR_FILE_WRITE when they cannot be written.
KivStatus SetImmutableFlag(const char* path, u8 set);

// Debug aid: prints "[DEBUG] Dump variable from: %08X\n" with the low 32
// bits of the data's address, then the size bytes as hexadecimal pairs,
// sixteen to a line.
void DumpEfiVariable(const u8* data, u32 size);

// Widens count bytes to 16-bit units, without a terminator.
void AsciiToUtf16(const char* source, u16* destination, u32 count);

// Pre-parse hook: notes whether Secure Boot is on. Never stops the run.
void ProbeSecureBoot(ArgList* args, u8* continueFlag);
bool IsSecureBootEnabled();

// Forgets the interface and the Secure Boot state: tests only.
void ResetEfiVariablesState();
