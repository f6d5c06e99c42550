// The firmware simulator: the machine's SMI handlers behind the port
// instructions, and its physical memory, the sparse file dev/mem addressed by
// physical address.
//
// Its settings come from the machine's firmware.conf, one "key value" line
// each ('#' starts a comment):
//   runtime-buffer ADDRESS   the answer to SMI 0x7F in Ebx; 0 or absent:
//                            the SMI is left unanswered
#pragma once

#include <stddef.h>

#include <string>

#include "OsServices.h"

// Reads the settings and opens the memory of the machine at root. False,
// with a reason, when a setting cannot be read.
bool SimFirmwareOpen(const std::string& root, std::string* error);
void SimFirmwareClose();

// The port instructions of the simulated program. A byte written to the
// SMI command port (the FADT's, 0xB2 without one) is a software SMI;
// every other access is traced and goes nowhere (reads give all ones).
u32 SimPortIn(u16 port, u32 width);
void SimPortOut(u16 port, u32 width, VARAZIDU_CPU_CONTEXT* frame);

// The machine's physical memory, as the firmware sees it. False when the
// range lies outside it.
bool SimReadPhysical(u64 address, void* buffer, size_t size);
bool SimWritePhysical(u64 address, const void* buffer, size_t size);

// One software SMI as the handlers see it: Number counts the run's SMIs
// from 1.
struct SimSmi {
  unsigned Number;
  u16 Port;
  u8 Value;
  VARAZIDU_CPU_CONTEXT* Frame;
};
