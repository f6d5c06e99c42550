// The firmware the NIC driver runs on: its system table, set once by the
// driver's entry point (host tests hand in a fake's), and the two ways the
// driver talks: debug text (ASCII, the platform's debug output at
// information level) and console text (UTF-16 on the system console).
#pragma once

#include <cstdarg>

#include "KivBase.h"
#include "UefiSystemTable.h"

#include "ByteReader.h"
#include "UefiLib.h"

// Physical memory as the driver reads it: capsules through their HOBs'
// addresses, the chipset's registers by address. The firmware maps it one
// to one (FmpIdentityMemory); host tests and fuzz targets hand in their own.
struct FmpPhysicalMemory {
  void* Context;
  // The view of [address, address + length); false when that is not memory.
  bool (*Map)(void* context, u64 address, u64 length, ByteReader* view);
};
FmpPhysicalMemory FmpIdentityMemory();

struct FmpFirmware {
  EFI_SYSTEM_TABLE* SystemTable;
  // Receives every debug line. Null: debug text is dropped.
  void (*Debug)(const char* text);
  FmpPhysicalMemory Memory;
};
extern constinit FmpFirmware gFmpFirmware;

inline EFI_BOOT_SERVICES* FmpBootServices() { return gFmpFirmware.SystemTable->BootServices; }
inline EFI_RUNTIME_SERVICES* FmpRuntimeServices() { return gFmpFirmware.SystemTable->RuntimeServices; }

// printf-like formats with %d, %u, %x and %X (optionally zero-padded to a
// width: %04x), %s (ASCII), %a (the same) and %r (an EFI status as text).
// The output is cut at the buffer's end, never overrun.
void FmpFormatV(char* buffer, u32 size, const char* format, va_list arguments);
void FmpFormat(char* buffer, u32 size, const char* format, ...);
void FmpDebug(const char* format, ...);
void FmpConsole(const char* format, ...);
// The text of an EFI status as %r prints it.
const char* FmpStatusText(EFI_STATUS status);

// Console control; each ignores a console without the slot.
void FmpConsoleClear();
void FmpConsoleAttribute(UINTN attribute);
void FmpConsoleCursor(bool visible);

// Pool of the boot services; null when the firmware has none left.
void* FmpAllocatePool(EFI_MEMORY_TYPE type, UINTN size);
void* FmpAllocateZeroPool(EFI_MEMORY_TYPE type, UINTN size);
void FmpFreePool(void* buffer);
// A pool copy of the ASCII text as UTF-16 with its terminator; null when
// the pool is exhausted.
CHAR16* FmpPoolString(EFI_MEMORY_TYPE type, const char* text);
