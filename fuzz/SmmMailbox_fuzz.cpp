// The secure SMM mailbox: the "UEFI" table as read, and a firmware whose
// answers (the mailbox's bytes and the registers) come from the input.
//
// Input: the u16-sized table, then for each SMI raised an action byte (bit
// 0: the firmware writes the next 80 bytes over the mailbox, when mapped;
// bit 1: it answers Ecx and Esi with the next two u32), and at the end of
// the input the firmware leaves everything as it was.
//
// Each mapping is a heap block of exactly the length asked, so a step past
// the mailbox's 80 bytes or the buffer's 0x11000 is seen. A buffer handed
// out lies below 4 GiB; every mapping is of a range that does not wrap; the
// release raises its SMI only with a mailbox mapped.
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "FuzzSupport.h"
#include "SmiDataBuffer.h"
#include "SmmBufferSecurity.h"

namespace {

FuzzInput* mInput = nullptr;
std::vector<u8> mTable;
struct Mapping {
  u64 Physical;
  u32 Size;
};
std::map<void*, Mapping> mMappings;
unsigned mSmis = 0;

u32 FuzzReadAcpiTable(u32 signature, void* buffer, u32 bufferSize) {
  if (signature != kSmmMailboxTableSignature || mTable.empty()) {
    return 0;
  }
  const u32 length = static_cast<u32>(mTable.size());
  if (buffer != nullptr && bufferSize >= length) {
    memcpy(buffer, mTable.data(), length);
  }
  return length;
}

void* FuzzMap(u64 physical, u32 size) {
  Check(size != 0 && physical != 0 && size <= ~u64{0} - physical);
  void* block = malloc(size);
  if (block == nullptr) {
    return nullptr;
  }
  memset(block, 0, size);
  mMappings[block] = {physical, size};
  return block;
}

int FuzzUnmap(void* virtualAddress, u32 size) {
  const auto found = mMappings.find(virtualAddress);
  Check(found != mMappings.end() && found->second.Size == size);
  free(virtualAddress);
  mMappings.erase(found);
  return 1;
}

// The mailbox's mapping: the one of its 80 bytes.
u8* MailboxBlock() {
  for (const auto& [block, mapping] : mMappings) {
    if (mapping.Size == sizeof(SecureSmmMailbox)) {
      return static_cast<u8*>(block);
    }
  }
  return nullptr;
}

// The port write of the platform layers: packed around the firmware.
void FuzzPortWrite(u16, u8 value, VARAZIDU_CPU_CONTEXT* frame) {
  mSmis++;
  PackSmmCommunicate(frame, value);
  if (!mInput->Empty()) {
    const u8 action = mInput->Byte();
    if ((action & 1) != 0) {
      const std::span<const u8> bytes = mInput->Bytes(sizeof(SecureSmmMailbox));
      if (u8* mailbox = MailboxBlock()) {
        memcpy(mailbox, bytes.data(), bytes.size());
      }
    }
    if ((action & 2) != 0) {
      frame->Ecx = mInput->U32();
      frame->Esi = mInput->U32();
    }
  }
  UnpackSmmCommunicate(frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  mInput = &input;
  const std::span<const u8> table = input.Sized16();
  mTable.assign(table.begin(), table.end());
  mSmis = 0;

  OsServiceTable services = FuzzOsServices();
  services.ReadAcpiTable = FuzzReadAcpiTable;
  services.MapPhysicalMemory = FuzzMap;
  services.UnmapPhysicalMemory = FuzzUnmap;
  services.IoWrite8WithRegisters = FuzzPortWrite;
  StartFuzzRun(&services);
  gSmiPort = 0xB2;

  if (LockSmmBuffer()) {
    u64 physical = 0;
    void* buffer = nullptr;
    if (GetSecureSmmBuffer(kSecureSmmBufferSize, &physical, &buffer) == KIV_SUCCESS) {
      Check(buffer != nullptr && physical != 0);
      Check(physical < 0x100000000ull && kSecureSmmBufferSize <= 0x100000000ull - physical);
      memset(buffer, 0x5A, kSecureSmmBufferSize);  // mapped over its whole length
      for (u8 value : {u8{0x25}, u8{0x26}}) {
        VARAZIDU_CPU_CONTEXT frame = {};
        frame.Ebx = static_cast<u32>(physical);
        gOsServices->IoWrite8WithRegisters(gSmiPort, value, &frame);
      }
    }
    const bool mailboxMapped = IsSmmMailboxActive();
    const unsigned before = mSmis;
    ReleaseSecureSmmBuffer(physical, kSecureSmmBufferSize);
    Check(mSmis == before + (mailboxMapped ? 1u : 0u));
    Check(!IsSmmMailboxActive());
  }

  while (!mMappings.empty()) {
    const auto first = mMappings.begin();
    FuzzUnmap(first->first, first->second.Size);
  }
  ResetSmmMailboxState();
  EndFuzzRun();
  InstallOsServices(nullptr);
  mInput = nullptr;
  return 0;
}
