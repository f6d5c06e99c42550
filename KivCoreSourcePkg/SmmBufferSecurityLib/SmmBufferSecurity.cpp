// Only the machine without a mailbox is served so far: there is no "UEFI"
// table to lock a buffer through, so the lock fails at once (no SMI is
// raised, nothing is forced) and the frames pass untouched.
#include "SmmBufferSecurity.h"

#include "KivStatus.h"

bool LockSmmBuffer() { return false; }

KivStatus GetSecureSmmBuffer(u32, u64*, void**) { return KIV_ERR_OUT_OF_MEMORY; }

void ReleaseSecureSmmBuffer(u64, u32) {}

void PackSmmCommunicate(VARAZIDU_CPU_CONTEXT*, u8) {}

void UnpackSmmCommunicate(VARAZIDU_CPU_CONTEXT*) {}

bool IsSmmMailboxActive() { return false; }
