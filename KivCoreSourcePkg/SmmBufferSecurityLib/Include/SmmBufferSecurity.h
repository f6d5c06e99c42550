// The secure SMM mailbox: the firmware's own SMI communication buffer, lent
// through a mailbox that an ACPI "UEFI" table publishes, and the register
// frame carried through that mailbox around each port write.
//
// The platform's first memory provider locks the buffer at start-up and
// hands it back at exit; its port write packs and unpacks every frame. The
// module reaches the platform only through the OS service table.
#pragma once

#include "OsServices.h"
#include "SmmMailboxRecords.h"

// Finds the "UEFI" table with the mailbox's identifier and maps the
// mailbox. KIV_SUCCESS with its physical address and mapping;
// KIV_ERR_UNDEFINED when there is no such table; KIV_ERR_MAP_PHYSICAL when
// the table names a mailbox that cannot be mapped (its address is 0 or
// wraps, lies past what the platform maps, or the mapping failed). Both
// outputs are 0 and null but on success.
[[nodiscard]] KivStatus LocateSmmMailbox(u64* mailboxPhysical, void** mailbox);
// The table's interface revision; 0 without a table.
u16 GetMailboxRevision();
// The SMI value of the mailbox commands: the table's, kDefaultMailboxSmi
// without a table or when it names 0.
u32 GetMailboxSwSmiNumber();
bool IsMailboxTableGuid(const u8 (&identifier)[16]);
// Level-4 trace of every field of the table found.
void DumpUefiAcpiTable();

// True when the firmware's buffer was locked for the run (forced from
// another holder if need be): the mailbox provider can serve. False when
// the firmware refused both locks or answered neither.
[[nodiscard]] bool LockSmmBuffer();
// KIV_SUCCESS with the locked buffer's addresses; KIV_ERR_OUT_OF_MEMORY when
// no mailbox is known or more than the buffer holds is asked,
// KIV_ERR_MAP_PHYSICAL when the mailbox or the buffer cannot be mapped or
// the firmware names a buffer the frame cannot carry.
[[nodiscard]] KivStatus GetSecureSmmBuffer(u32 size, u64* physical, void** virtualAddress);
// Hands the locked buffer back to the firmware; nothing without a mapped
// mailbox. The mailbox and the buffer are forgotten, their mappings left to
// the platform.
void ReleaseSecureSmmBuffer(u64 physical, u32 size);
// Around every port write with registers: from revision 2 on the frame goes
// through the mailbox, and before every SMI the mailbox header the firmware
// published is written back. Nothing without a mapped mailbox.
void PackSmmCommunicate(VARAZIDU_CPU_CONTEXT* frame, u8 smiValue);
void UnpackSmmCommunicate(VARAZIDU_CPU_CONTEXT* frame);
// A mailbox is known and mapped.
bool IsSmmMailboxActive();

// Forgets the mailbox, the table and the buffer: tests only.
void ResetSmmMailboxState();
