// The machine's RTC CMOS behind ports 0x70 (index) and 0x71 (data): 128
// bytes kept in the machine's cmos.bin, which a test may lay down before a
// run (missing or short: the rest reads 0) and which every data write
// updates at once. Bit 7 of the index is the NMI mask, not part of the
// index. sim/README.md lists the trace lines.
#pragma once

#include <string>

#include "KivBase.h"

inline constexpr u16 kSimCmosIndexPort = 0x70;
inline constexpr u16 kSimCmosDataPort = 0x71;
inline constexpr u32 kSimCmosSize = 128;

// Reads cmos.bin of the machine at root and selects index 0.
void SimCmosOpen(const std::string& root);
void SimCmosClose();

// A byte written to or read from one of the two ports; false for any other
// port or width, which the caller then serves.
bool SimCmosOut(u16 port, u32 width, u32 value);
bool SimCmosIn(u16 port, u32 width, u32* value);
