// The firmware's secure SMM mailbox, as a firmware that protects its SMM
// communication serves it: the buffer it lends is locked through the
// mailbox (or through the registers when the utility found no table),
// from revision 2 on every SMI's registers travel in the mailbox, and a
// request in any buffer but the locked one is refused. sim/README.md lists
// the settings and trace lines.
#pragma once

#include <string>

#include "SimFirmware.h"

struct SimMailboxSettings {
  u64 Address = 0;  // the 80-byte mailbox; 0: no mailbox, requests unguarded
  u64 Buffer = 0;   // the 0x11000-byte communication buffer it lends
  u16 Revision = 1;
  u32 SmiValue = 0;           // of the mailbox commands; 0: 0xD9
  bool Held = false;          // another holder has the lock
  bool ForceRefused = false;  // and a forced lock does not take it either
};

// The firmware.conf lines of the mailbox: false when the key is not one of
// them or its value cannot be read.
bool SimReadMailboxSetting(const std::string& key, const std::string& value, SimMailboxSettings* settings);

// Takes the settings; nothing is locked.
void SimMailboxOpen(const SimMailboxSettings& settings);
void SimMailboxClose();

// What the firmware does with one SMI before its handler.
struct SimMailboxCall {
  bool Packed;  // the registers came from the mailbox and go back there
  VARAZIDU_CPU_CONTEXT Registers;
};

// Serves the mailbox's own commands (lock, forced lock, release) and takes
// packed registers: false when the SMI is done with (a command served or
// refused); true when the handler of smi.Value is to run, with smi.Frame
// pointing at call->Registers when they were packed.
bool SimMailboxEnter(SimSmi* smi, SimMailboxCall* call);
// True when a handler may read its request at smi.Frame->Ebx: no mailbox
// guards the firmware, or the address lies in the locked buffer. Refusals
// are traced.
bool SimMailboxAllowsRequest(const SimSmi& smi);
// Writes packed answer registers back into the mailbox, Command 0.
void SimMailboxLeave(const SimMailboxCall& call);
