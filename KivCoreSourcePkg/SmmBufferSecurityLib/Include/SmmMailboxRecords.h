// The records of the secure SMM mailbox: the ACPI "UEFI" table that
// publishes it and the mailbox itself. The firmware simulator and mkmachine
// lay out the same bytes, so this header stays free of the utility's state.
#pragma once

#include <cstddef>

#include "KivBase.h"
#include "KivUefiTypes.h"

// The standard ACPI table header.
struct __attribute__((packed)) SmmAcpiTableHeader {
  u8 Signature[4];      // offset 0
  u32 Length;           // offset 4
  u8 Revision;          // offset 8
  u8 Checksum;          // offset 9
  u8 OemId[6];          // offset 10
  u8 OemTableId[8];     // offset 16
  u32 OemRevision;      // offset 24
  u32 CreatorId;        // offset 28
  u32 CreatorRevision;  // offset 32
};
static_assert(sizeof(SmmAcpiTableHeader) == 36);

// The "UEFI" table: the fields the utility reads. The table may be longer;
// up to kSmmMailboxTableReadSize bytes of it are read.
struct __attribute__((packed)) SmmMailboxTable {
  SmmAcpiTableHeader Header;  // offset 0
  EFI_GUID Identifier;        // offset 36: kSmmMailboxTableGuid
  u16 DataOffset;             // offset 52
  u16 Revision;               // offset 54: of the mailbox interface
  u64 MailBoxAddress;         // offset 56: physical
  u32 SwSmiNumber;            // offset 64: 0 means kDefaultMailboxSmi
  u32 MailBoxHeaderSize;      // offset 68
};
static_assert(sizeof(SmmMailboxTable) == 72);
static_assert(offsetof(SmmMailboxTable, Identifier) == 36);
static_assert(offsetof(SmmMailboxTable, Revision) == 54);
static_assert(offsetof(SmmMailboxTable, MailBoxAddress) == 56);
static_assert(offsetof(SmmMailboxTable, SwSmiNumber) == 64);
static_assert(offsetof(SmmMailboxTable, MailBoxHeaderSize) == 68);

inline constexpr u32 kSmmMailboxTableReadSize = 328;
// "UEFI", lowest byte first.
inline constexpr u32 kSmmMailboxTableSignature = 0x49464555;
inline constexpr EFI_GUID kSmmMailboxTableGuid = {
    0xBAEDB05D, 0xF2CE, 0x485B, {0xB4, 0x54, 0xC2, 0x51, 0x87, 0x0C, 0xDE, 0xFC}};

// The mailbox at MailBoxAddress. The firmware writes 0 to Command when it
// is done with a command; anything else is a refusal or work in progress.
struct __attribute__((packed)) SecureSmmMailbox {
  u64 Reserved0;      // offset 0
  u64 BufferAddress;  // offset 8: the firmware's communication buffer
  u32 Command;        // offset 16: command in, status out
  u32 Reserved1;      // offset 20
  u32 Argument;       // offset 24: lock: the buffer size; registers: the SMI value
  u32 Force;          // offset 28: lock: 1 takes the lock from another holder
  u64 Eax;            // offset 32: the registers, zero-extended
  u64 Ebx;            // offset 40
  u64 Ecx;            // offset 48
  u64 Edx;            // offset 56
  u64 Esi;            // offset 64
  u64 Edi;            // offset 72
};
static_assert(sizeof(SecureSmmMailbox) == 80);
static_assert(offsetof(SecureSmmMailbox, BufferAddress) == 8);
static_assert(offsetof(SecureSmmMailbox, Command) == 16);
static_assert(offsetof(SecureSmmMailbox, Argument) == 24);
static_assert(offsetof(SecureSmmMailbox, Force) == 28);
static_assert(offsetof(SecureSmmMailbox, Eax) == 32);
static_assert(offsetof(SecureSmmMailbox, Edi) == 72);

// The header the firmware publishes and expects back before every SMI.
inline constexpr u32 kSmmMailboxHeaderSize = offsetof(SecureSmmMailbox, Argument);
static_assert(kSmmMailboxHeaderSize == 24);

// Commands, in the mailbox's Command or (without a mailbox) in Ecx.
inline constexpr u32 kSmmMailboxLock = 0xC0000001;
inline constexpr u32 kSmmMailboxRelease = 0xC0000002;
inline constexpr u32 kSmmMailboxCommand3 = 0xC0000003;  // reserved: never overwritten
inline constexpr u32 kSmmMailboxRegisters = 0xC0000004;

// The firmware's communication buffer: its size, and the SMI value of the
// mailbox commands when the table names none.
inline constexpr u32 kSecureSmmBufferSize = 0x11000;
inline constexpr u8 kDefaultMailboxSmi = 0xD9;
// From this revision on the registers of every SMI travel in the mailbox,
// and the firmware answers the lock in the mailbox's Status.
inline constexpr u16 kSmmMailboxPackedRevision = 2;
