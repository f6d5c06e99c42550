// A simulated machine: a directory that describes one machine and records
// what happened on it.
//
// The directory is the machine's root: its sys/firmware/acpi/tables/ holds
// the ACPI tables, sys/firmware/efi/efivars/ the UEFI variables,
// proc/sys/kernel/watchdog and proc/devices the kernel's files, boot/efi/
// the EFI system partition. trace.log receives one line per event (file
// writes, flag changes, commands, reboot, power-off, exit ...), in the order
// they happen.
//
// The simulated program reaches it through the host operations of
// SimHost.h. The firmware simulator (SimFirmware.h) sits beside the host:
// port instructions go to its SMI dispatcher and physical memory is the
// directory's dev/mem; it opens its files from SimMachineOpen and writes its
// events through SimTrace.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include <string>

#include "SimStorage.h"

// How a machine is opened.
struct SimMachineOptions {
  // Holds the machine's record, the trace's lines and the flash's changes,
  // in memory until SimFlushMachine (the machine's close) instead of
  // writing each to its file as it is made: for the benchmarks that run the
  // program's side in their own process, whose figures then time the
  // program and the firmware and not the host's file writes. A process
  // killed meanwhile leaves none of it, and a flush from a signal handler
  // may meet a line half held: never for a program run as a process. The
  // UEFI test build holds the record whatever this says.
  bool HoldRecord = false;
};

// Takes the directory as the machine and opens its firmware (SimFirmware.h).
// False when it is not a directory or its firmware settings cannot be read.
bool SimMachineOpen(const char* directory, const SimMachineOptions& options = {});
// Forgets the machine and closes its trace.
void SimMachineClose();
// The machine directory's absolute path; "" when none is open.
const char* SimMachineRoot();

// The host path of one of the machine's absolute paths. A relative path, or
// one with a ".." component, has no place in the machine: false with errno
// set. "/proc/self/..." names the simulated program's own process, which is
// real.
bool SimMapPath(const char* machinePath, std::string* hostPath);

// Appends one line to trace.log. The trace opens at the first event, so a
// run that does nothing leaves none. A trace that cannot be written ends the
// program: a simulation without its record proves nothing.
//
// Where the machine writes through (SimMachineWritesThrough), each line
// goes to the file as it is traced, so a program killed at any point
// (SIGKILL) leaves the record of everything up to there. Elsewhere the
// lines are held and written at the machine's flush, as the flash's changes
// are (SimFlash.h): whatever reads the machine's files while it is open, or
// ends the process, calls SimFlushMachine first.
void SimTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether each trace line and each change of the flash reaches its file as
// it is made, before the request that made it is answered: in the Linux
// build, unless the machine was opened with HoldRecord. The UEFI test build
// never does.
bool SimMachineWritesThrough();

// The longest trace line, its newline included; a longer one is cut.
inline constexpr size_t kSimTraceLineLimit = 2048;
// Formats one trace line into line (room for kSimTraceLineLimit bytes), cut
// to fit, and ends it with its newline. The bytes written; 0 when the
// format fails.
size_t SimFormatTraceLine(char* line, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// Writes what the machine holds in memory to its files: the trace lines not
// yet in trace.log, the flash's changes not yet in flash.bin (none, where
// the machine writes both through as they come). Called at the machine's
// close, at the program's exit, at a power cut, before the program waits for
// a key, and from SimFlushMachineOnCrash's handler; a signal handler may
// call it too.
void SimFlushMachine();

// Makes a crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, or SIGABRT from abort)
// flush the machine before it goes on as it would have: the handler that
// was there before gets the signal, or the process ends by it.
void SimFlushMachineOnCrash();

// Ends the process, status 125, when a file of the machine's record (what,
// as "its trace" or "flash.bin") cannot be written. Safe in a signal
// handler.
[[noreturn]] void SimCannotRecord(const char* what, int error);

// Recorded in the trace's first line; the machine's close forgets it.
void SimNoteSyscallGuard(bool installed);

// Bytes as trace text: a quoted, escaped string when they are short text,
// otherwise their count.
std::string SimDescribeBytes(const void* data, size_t size);
// All the bytes as one quoted text on one line, however long: a quote and a
// backslash get a backslash before them, a line break and a tab read \n and
// \t, any other byte outside printable ASCII \xNN (two lower-case digits).
std::string SimQuoteBytes(const void* data, size_t size);
