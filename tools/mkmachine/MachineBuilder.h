// Builds simulated machine directories: the default machine of mkmachine,
// and the tables and variables tests vary.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "FlashRecords.h"
#include "KivUefiTypes.h"
#include "RomImageBuilder.h"
#include "SmmMailboxRecords.h"

// An ACPI table: the 36-byte header (signature, length, revision, checksum
// that makes the bytes sum to 0, OEM fields) followed by the body.
Bytes BuildAcpiTable(const char (&signature)[5], uint8_t revision, const Bytes& body);
// A FADT of revision 6 (276 bytes) declaring the SMI command port.
Bytes BuildFadt(uint32_t smiCommandPort);
// A DSDT with an empty \_SB scope and nothing else.
Bytes BuildDsdt();

// The running firmware's "FIDT": the ACPI header, then a firmware-id
// record ("$FID", StructVersion 4, its size 71, the 8-character id at
// record offset 7, the firmware GUID at 16), so the id lies at table offset
// 43 and the GUID at 52.
Bytes BuildFidtTable(const std::string& firmwareId, const EFI_GUID& firmwareGuid);

// The efivarfs file name of a variable: "<name>-<guid>", lower-case hex.
std::string EfiVariableFileName(const char* name, const EFI_GUID& guid);
// efivarfs file content: the attributes, then the data.
Bytes EfivarfsContent(uint32_t attributes, const Bytes& data);

inline constexpr EFI_GUID kGlobalVariableGuid = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

// Writes a file at one of the machine's paths ("/proc/devices"), creating
// its directories. Mode 0444 marks a variable immutable, as efivarfs does.
bool WriteMachineFile(const std::string& machine, const std::string& path, const Bytes& content, unsigned mode = 0644);
bool WriteMachineText(const std::string& machine, const std::string& path, const std::string& text,
                      unsigned mode = 0644);
bool MakeMachineDirectory(const std::string& machine, const std::string& path);

// The simulated physical memory: dev/mem, a sparse file of 4 GiB.
inline constexpr uint64_t kSimulatedMemorySize = 0x100000000ull;
// Where the default machine's firmware puts its runtime buffer (the answer to
// SMI 0x7F).
inline constexpr uint64_t kDefaultRuntimeBuffer = 0x7A000000;

inline constexpr EFI_GUID kRuntimeBufferGuid = {
    0x4696E96D, 0xE8D8, 0x4703, {0xBF, 0x7B, 0x95, 0xC0, 0xBF, 0x14, 0xF3, 0xE6}};

// Sets one "key value" line of the machine's firmware.conf (see
// SimFirmware.h), replacing the key's line when there is one.
bool SetFirmwareSetting(const std::string& machine, const std::string& key, const std::string& value);
// The 24-byte data of "VarRtmh": the buffer's address at byte 8, its size at
// byte 16.
Bytes BuildRuntimeBufferRecord(uint64_t address, uint64_t size);
// Writes "VarRtmh" with the data given (boot-service and runtime access).
bool WriteRuntimeBufferVariable(const std::string& machine, const Bytes& data);

// The secure SMM mailbox of a firmware that guards its SMM communication:
// the "UEFI" table that publishes it, the 80-byte mailbox and the buffer it
// lends, apart from the runtime buffer and everything else in memory.
inline constexpr uint64_t kDefaultMailboxAddress = 0x7C000000;
inline constexpr uint64_t kDefaultMailboxBuffer = 0x7C010000;
struct MailboxProfile {
  uint16_t Revision = kSmmMailboxPackedRevision;
  uint32_t SwSmiNumber = kDefaultMailboxSmi;  // as the table names it: 0 there means 0xD9
  bool Table = true;                          // false: no "UEFI" table, the lock goes through the registers
  uint64_t Address = kDefaultMailboxAddress;
  uint64_t Buffer = kDefaultMailboxBuffer;
};
// The 72-byte "UEFI" table of the profile, with a valid checksum.
Bytes BuildMailboxTable(const MailboxProfile& profile);
// Puts the mailbox on the machine: the table (unless the profile has none),
// the mailbox in dev/mem naming the buffer, and the firmware's settings.
// False with errno when a file cannot be written.
bool AddMailbox(const std::string& machine, const MailboxProfile& profile);

// How the firmware divides its flash into blocks, and what it answers to
// SMI 0x25 (see SimFlash.h).
struct RomInfoProfile {
  uint8_t Version = 12;
  // As the firmware lists them; in version 14 the coarse rows, each whole
  // base blocks.
  std::vector<BlockInfo> Rows;
  uint32_t BaseBlockSize = 0;  // version 14
  uint32_t RomSize = 0;        // the size of flash.bin
  uint32_t ECVersionOffset = 0;
  uint32_t ECVersionMask = 0;
  int BptLength = -1;  // the byte behind "$BPT"; -1: no "$BPT" record
  bool Bts = false;    // a "$BTS" record
  bool Fps = false;    // a "$FPS" record (BuildFpsRecord)
};

// The firmware's "$FPS" record: the signature, its own length (56) as a u32,
// then 48 data bytes, byte i of them (i * 7 + 3) & 0xFF.
Bytes BuildFpsRecord();

// The flash of the shape (RomImageBuilder.h; by default 16 MiB without an EC
// area) in rows of 64 KiB: NVRAM (rows 0-7), non-critical (8-11), the EC
// area, main, boot block (the top 4 rows). Rows is empty when the shape is
// not one.
RomInfoProfile Version12Profile(const RomShape& shape = {});
// The same flash in version 14: a base block of 4 KiB and one coarse row per
// region.
RomInfoProfile Version14Profile(const RomShape& shape = {});

// The bytes of rom-info.bin: up to version 10 an 8-byte head with the rows
// at 8; versions 11 to 13 the 16-byte head with the rows at 16; version 14
// the 16-byte head alone, Implemented left 1, TotalBlocks the coarse row
// count. The records ("$BPT" and its byte, "$BTS", "$FPS") follow the rows. Length
// is the answer's own size.
Bytes BuildRomInfoAnswer(const RomInfoProfile& profile);
// The bytes of rom-info-ex.bin (version 14's second answer): the RomInfoEX
// head with Implemented 0, the coarse rows at 26, then the records. Empty
// for other versions.
Bytes BuildRomInfoExAnswer(const RomInfoProfile& profile);
// Writes rom-info.bin, rom-info-ex.bin for version 14 (removes it for
// others) and flash.bin: RomSize bytes of 0x00, sparse. False with errno
// when a file cannot be written.
bool WriteRomInfoProfile(const std::string& machine, const RomInfoProfile& profile);

// Where the firmware leaves its "$ECB" record: the E0000h segment.
inline constexpr uint64_t kEcInfoBlockAddress = 0xE0000;
// Writes bytes into the machine's physical memory at address.
bool WritePhysicalMemory(const std::string& machine, uint64_t address, const Bytes& bytes);

// The default machine in an empty or missing directory: a FADT with SMI
// command port 0xB2, a DSDT without firmware-protection or platform-mode
// objects, "SecureBoot" off, the kernel watchdog on, /proc/devices, an
// empty EFI system partition, 4 GiB of physical memory, a firmware that
// answers SMI 0x7F with its runtime buffer (no "VarRtmh") and a flash
// described by the profile (by default the version-12 one without records).
// False with a reason when it cannot be made.
bool MakeDefaultMachine(const std::string& machine, std::string* error,
                        const RomInfoProfile& profile = Version12Profile());
