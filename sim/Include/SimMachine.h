// A simulated machine: a directory that describes one machine and records
// what happened on it.
//
// The directory is the machine's root: its sys/firmware/acpi/tables/ holds
// the ACPI tables, sys/firmware/efi/efivars/ the UEFI variables,
// proc/sys/kernel/watchdog and proc/devices the kernel's files, boot/efi/
// the EFI system partition. trace.log receives one line per event (file
// writes, flag changes, commands, reboot, power-off, exit ...), appended as
// they happen.
//
// The simulated program reaches it through the host operations of
// SimHost.h. The firmware simulator (SimFirmware.h) sits beside the host:
// port instructions go to its SMI dispatcher and physical memory is the
// directory's dev/mem; it opens its files from SimMachineOpen and writes its
// events through SimTrace.
#pragma once

#include <stddef.h>

#include <string>

// Takes the directory as the machine and opens its firmware (SimFirmware.h).
// False when it is not a directory or its firmware settings cannot be read.
bool SimMachineOpen(const char* directory);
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
void SimTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Recorded in the trace's first line.
void SimNoteSyscallGuard(bool installed);

// Bytes as trace text: a quoted, escaped string when they are short text,
// otherwise their count.
std::string SimDescribeBytes(const void* data, size_t size);
