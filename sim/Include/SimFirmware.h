// The firmware simulator: the machine's SMI handlers behind the port
// instructions, and its physical memory (SimPhysicalMemory.h: the sparse
// file dev/mem addressed by physical address in the Linux build, the
// identity-mapped memory itself in the UEFI test build).
//
// Its settings come from the machine's firmware.conf, one "key value" line
// each ('#' starts a comment); a line that cannot be read keeps the machine
// closed:
//   runtime-buffer ADDRESS   the answer to SMI 0x7F in Ebx; 0 or absent:
//                            the SMI is left unanswered
//   enable-refuse N          SMI 0x20 answers N (1 write-protected, 2 no
//                            power, 3 platform) and leaves the flash
//                            disabled; 0 grants it (the default)
//   protect ADDRESS+LENGTH   erase and write requests that overlap the
//                            range answer failed (one line per range)
//   fault-tolerant on|off    the answer to the fault-tolerant support query
//   fault-tolerant-polls N|endless  polls a backup answers "running" (4)
//   fault-tolerant-reflash TYPE  the finished backup asks for the blocks of
//                            TYPE to be rewritten (none by default)
// and the fault knobs, which count SMIs from 1 over every SMI of the run:
//   unprocessed K            the first K read, erase and write requests
//                            answer "not processed" (0xFF) and do nothing
//   fail-smi N, fail-smi N-M SMI N (or N to M), when it is one of 0x20 to
//                            0x23, answers failed (1) and does nothing
//   power-cut N              the machine loses power after SMI N: every later
//                            SMI is left unanswered and changes nothing, so
//                            the flash keeps what it held then
//   stop-signal SIGNAL@N     the program receives the signal numbered
//                            SIGNAL once SMI N is answered, as when a user
//                            stops it right then (Linux builds); N 0: as the
//                            machine starts, before the utility runs
// the secure SMM mailbox of a firmware that guards its SMM communication
// (SimMailbox.h):
//   mailbox ADDRESS          the 80-byte mailbox; without it (or 0) requests
//                            are read wherever Ebx points
//   mailbox-buffer ADDRESS   the 0x11000-byte buffer the mailbox lends; a
//                            request (Ebx) outside it, or before it is
//                            locked, is refused and left unanswered
//   mailbox-revision N       from 2 on the registers of every SMI on the
//                            locked buffer are read from the mailbox only
//   mailbox-smi N            the SMI value of lock and release; 0: 0xD9
//   mailbox-held on|off      another holder has the lock: only a forced
//                            lock takes it
//   mailbox-force-refused on|off  with mailbox-held, the forced lock is
//                            refused too
// and the HXPR handler's, the KOVU module's and the Tallow protection's
// lines (SimHxpr.h, SimKovu.h, SimTallow.h, sim/README.md), which take the
// rest of the line.
#pragma once

#include <stddef.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "OsServices.h"

// Reads the settings and opens the memory and the flash (SimFlash.h) of the
// machine at root. False, with a reason, when a setting cannot be read.
bool SimFirmwareOpen(const std::string& root, std::string* error);
void SimFirmwareClose();

// The machine's ACPI table of the signature ("FACP", "DSDT"), where the
// kernel of the simulated Linux host publishes it; none when the machine
// has no such table.
std::optional<std::vector<u8>> SimReadAcpiTable(const std::string& root, const char* signature);

// Writes what the firmware holds in memory, the flash's changes, to the
// machine's files. Safe in a signal handler.
void SimFirmwareWriteBack();

// The value readers every firmware.conf line shares. A number is decimal,
// 0x hexadecimal or 0 octal, without a sign, at most limit; a switch is on
// or off. False, and nothing stored, when the value is not one.
bool SimReadSwitch(const std::string& value, bool* on);
bool SimReadNumber(const std::string& value, u64 limit, u64* number);
// A number that fits the field it is read into.
template <typename Value>
bool SimReadNumber(const std::string& value, Value* into) {
  u64 number = 0;
  if (!SimReadNumber(value, static_cast<Value>(~Value{0}), &number)) {
    return false;
  }
  *into = static_cast<Value>(number);
  return true;
}

// The signal the "stop-signal" knob sends after the SMI just answered (or,
// for SMI 0, as the machine starts), once; 0 when none is due. The host or
// the program's start sends it: the firmware side has no process.
int SimTakeStopSignal();

// One setting of a firmware.conf reader: its key and how its value is read
// into the reader's settings (false when the value is not one it takes).
template <typename Settings>
struct SimSettingRow {
  const char* Key;
  bool (*Read)(const std::string& value, Settings* settings);
};
// The row of a key; null when no row has it.
template <typename Settings, size_t Count>
const SimSettingRow<Settings>* SimFindSettingRow(const SimSettingRow<Settings> (&rows)[Count], const std::string& key) {
  for (const SimSettingRow<Settings>& row : rows) {
    if (key == row.Key) {
      return &row;
    }
  }
  return nullptr;
}
// Reads a setting by its row; false when no row has the key.
template <typename Settings, size_t Count>
bool SimReadSettingRow(const SimSettingRow<Settings> (&rows)[Count], const std::string& key, const std::string& value,
                       Settings* settings) {
  const SimSettingRow<Settings>* row = SimFindSettingRow(rows, key);
  return row != nullptr && row->Read(value, settings);
}

// The port instructions of the simulated program. A byte written to the
// SMI command port (the FADT's, 0xB2 without one) is a software SMI; the
// RTC CMOS ports are the machine's CMOS (SimCmos.h) and the IoTrap port
// the Tallow firmware's (SimTallow.h); every other access is traced and goes
// nowhere (reads give all ones).
u32 SimPortIn(u16 port, u32 width);
void SimPortOut(u16 port, u32 width, VARAZIDU_CPU_CONTEXT* frame);

// The machine's physical memory, as the firmware sees it. False when the
// range lies outside it.
bool SimReadPhysical(u64 address, void* buffer, size_t size);
bool SimWritePhysical(u64 address, const void* buffer, size_t size);
bool SimInPhysicalMemory(u64 address, u64 size);
// The memory from address on, as the bytes of a shared mapping of dev/mem:
// at most size of them, fewer where a window of the mapping ends, so a
// longer range is walked piece by piece. Empty when the range is not all in
// memory or cannot be mapped. The bytes stay valid until the next call.
std::span<u8> SimPhysicalPiece(u64 address, u64 size);

// The answer a fault knob imposes on a flash request, in place of the
// handler's own.
enum class SimFault : u8 {
  None,
  Failed,       // Status 1, nothing done
  Unprocessed,  // Status 0xFF, nothing done
};

// One software SMI as the handlers see it: Number counts the run's SMIs
// from 1.
struct SimSmi {
  unsigned Number;
  u16 Port;
  u8 Value;
  VARAZIDU_CPU_CONTEXT* Frame;
  SimFault Fault;
};
