// The secure SMM mailbox: the firmware's own SMI communication buffer, lent
// through a mailbox that an ACPI "UEFI" table publishes, and the register
// frame carried through that mailbox around each port write.
#pragma once

#include "OsServices.h"

// True when the firmware's buffer was locked for the run: the mailbox
// provider can serve. False without a mailbox.
[[nodiscard]] bool LockSmmBuffer();
// KIV_SUCCESS with the locked buffer's addresses; KIV_ERR_OUT_OF_MEMORY when
// none is locked or more than it holds is asked, KIV_ERR_MAP_PHYSICAL when it
// cannot be mapped.
KivStatus GetSecureSmmBuffer(u32 size, u64* physical, void** virtualAddress);
// Hands the locked buffer back; nothing without a mailbox.
void ReleaseSecureSmmBuffer(u64 physical, u32 size);
// Around every port write with registers: the frame goes through the
// mailbox while one is active, else they do nothing.
void PackSmmCommunicate(VARAZIDU_CPU_CONTEXT* frame, u8 smiValue);
void UnpackSmmCommunicate(VARAZIDU_CPU_CONTEXT* frame);
bool IsSmmMailboxActive();
