// The exit status a Linux run ends the process with.
#pragma once

#include "KivBase.h"

// A parent reads only the low 8 bits of a process's status, so a failure
// whose low 8 bits are 0 (0x100 of the status table) would read as a
// success. Such a failure ends with 255 instead: no status of the table
// has 255 as its low 8 bits (the highest they give is 233), so a script
// can tell it from every other failure. Every other status goes to the
// process as it is, and its low 8 bits are what the parent reads.
inline constexpr int kExitStatusOfLowByteZero = 255;

constexpr int LinuxExitStatus(u32 status) {
  return status != 0 && (status & 0xFF) == 0 ? kExitStatusOfLowByteZero : static_cast<int>(status);
}

// The exit status a parent (a shell, a script) reads when the run ends with
// status: the low 8 bits of what the process passes on.
constexpr u8 LinuxExitStatusRead(u32 status) { return static_cast<u8>(LinuxExitStatus(status) & 0xFF); }
