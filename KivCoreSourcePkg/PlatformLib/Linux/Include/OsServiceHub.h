// The Linux programs' OS service table and their entry.
#pragma once

#include "HostOperations.h"
#include "KivCore.h"
#include "OsServices.h"

extern const OsServiceTable kLinuxOsServices;

// The Linux programs' main: installs the stop signals' handlers, ignores
// SIGPIPE (LostOutput.h), installs the host, the OS service table and the
// build's hook tables, then runs the utility.
// Returns only when the utility refuses to run without root rights.
KivStatus RunLinuxProgram(const HostOperations* host, const KivHookTables* tables, int argc, char** argv);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no file the program opens later becomes its standard input, output
// or error. A program's entry calls it before anything is opened; false
// when /dev/null cannot be had, and the program must not run then.
[[nodiscard]] bool ReserveStandardDescriptors();

inline constexpr u32 kProgramPathSize = 4096;

// Copies the path's last component (the text after the last "/", trailing
// slashes ignored, as basename gives it) with its terminator into a buffer
// of capacity + 1 bytes. False, with the buffer untouched, when the
// component is longer than capacity.
[[nodiscard]] bool GetBaseName(const char* path, char* buffer, u32 capacity);

// The program's own executable: "/proc/self/exe", which opens the file the
// process runs even after that file was replaced or deleted.
const char* GetProgramPath();

// A MemAlloc copy of GetProgramPath(), terminated; the caller frees it. Null
// when memory is exhausted.
char* GetProgramPathCopy();

// The canonical path (links, "." and ".." resolved) in a MemAlloc block of
// kProgramPathSize bytes the caller frees; null when the path does not
// resolve or memory is exhausted.
char* GetRealPath(const char* path);

// The RTC CMOS byte at index, through the index port 0x70 and the data port
// 0x71 (bit 7 of the index is the NMI mask and goes out as given).
u8 CmosRead(u8 index);
void CmosWrite(u8 index, u8 value);

// The processor's time-stamp counter, taken behind a serialising CPUID.
u64 ReadTimeStampCounter();

// The local time of a moment (seconds since 1970, UTC) in the process's time
// zone (TZ); false when it cannot be told. The table's GetLocalTime is this
// for the present moment.
[[nodiscard]] bool LocalTimeAt(long long seconds, KivLocalTime* time);

// Returns every run-wide value of the Linux layer to what a new process
// has: tests only.
void ResetLinuxPlatformState();
