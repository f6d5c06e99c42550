// Builds simulated machine directories: the default machine of mkmachine,
// and the tables and variables tests vary.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "KivUefiTypes.h"

using Bytes = std::vector<uint8_t>;

// An ACPI table: the 36-byte header (signature, length, revision, checksum
// that makes the bytes sum to 0, OEM fields) followed by the body.
Bytes BuildAcpiTable(const char (&signature)[5], uint8_t revision, const Bytes& body);
// A FADT of revision 6 (276 bytes) declaring the SMI command port.
Bytes BuildFadt(uint32_t smiCommandPort);
// A DSDT with an empty \_SB scope and nothing else.
Bytes BuildDsdt();

// The efivarfs file name of a variable: "<name>-<guid>", lower-case hex.
std::string EfiVariableFileName(const char* name, const EFI_GUID& guid);
// efivarfs file content: the attributes, then the data.
Bytes EfivarfsContent(uint32_t attributes, const Bytes& data);

inline constexpr EFI_GUID kGlobalVariableGuid = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

// Writes a file at one of the machine's paths ("/proc/devices"), creating
// its directories. Mode 0444 marks a variable immutable, as efivarfs does.
bool WriteMachineFile(const std::string& machine, const std::string& path, const Bytes& content,
                      unsigned mode = 0644);
bool WriteMachineText(const std::string& machine, const std::string& path, const std::string& text,
                      unsigned mode = 0644);
bool MakeMachineDirectory(const std::string& machine, const std::string& path);

// The default machine in an empty or missing directory: a FADT with SMI
// command port 0xB2, a DSDT without firmware-protection or platform-mode
// objects, "SecureBoot" off, the kernel watchdog on, /proc/devices and an
// empty EFI system partition. False with a reason when it cannot be made.
bool MakeDefaultMachine(const std::string& machine, std::string* error);
