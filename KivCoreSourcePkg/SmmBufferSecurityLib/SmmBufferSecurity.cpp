// The secure SMM mailbox. The table and the mailbox are the firmware's
// bytes: they are read through ByteReader views and every address taken
// from them is checked before it is mapped.
#include "SmmBufferSecurity.h"

#include <string.h>

#include "ByteReader.h"
#include "KivStatus.h"
#include "SmiDataBuffer.h"
#include "VerboseLog.h"

namespace {

// The whole mailbox is mapped: the lock writes its size and force words,
// the packing the registers behind the header.
constexpr u32 kMailboxMapSize = sizeof(SecureSmmMailbox);

struct MailboxState {
  bool TableFound;
  u8 Table[kSmmMailboxTableReadSize];
  u32 TableLength;  // bytes of Table read, at most its size
  u16 Revision;
  u32 SwSmiNumber;
  u64 MailboxPhysical;
  u8* Mailbox;  // mapping of kMailboxMapSize bytes, null: not mapped
  bool HeaderSaved;
  u8 SavedHeader[kSmmMailboxHeaderSize];
  u64 BufferPhysical;
  u8* Buffer;   // mapping of kSecureSmmBufferSize bytes
  bool Packed;  // the current port write's registers went through the mailbox
};
constinit MailboxState mState = {};

// Both ends checked in 64 bits without adding to the address, so one near
// 2^64 cannot wrap to a small end.
bool RangeFits(u64 address, u64 size, u64 limit) { return address != 0 && address <= limit && size <= limit - address; }

ByteReader MailboxReader() { return ByteReader(mState.Mailbox, mState.Mailbox != nullptr ? kMailboxMapSize : 0); }

u32 ReadMailboxU32(u64 offset) {
  u32 value = 0;
  return MailboxReader().ReadU32(offset, &value) ? value : 0;
}

u64 ReadMailboxU64(u64 offset) {
  u64 value = 0;
  return MailboxReader().ReadU64(offset, &value) ? value : 0;
}

// Little-endian, as the firmware reads them.
void WriteMailbox(u64 offset, u64 value, u32 width) {
  if (mState.Mailbox == nullptr || offset > kMailboxMapSize || width > kMailboxMapSize - offset) {
    return;
  }
  for (u32 i = 0; i < width; i++) {
    mState.Mailbox[offset + i] = static_cast<u8>(value >> (8 * i));
  }
}

void WriteMailboxU32(u64 offset, u32 value) { WriteMailbox(offset, value, 4); }
void WriteMailboxU64(u64 offset, u64 value) { WriteMailbox(offset, value, 8); }

void RestoreSavedHeader() {
  if (mState.Mailbox != nullptr && mState.HeaderSaved) {
    memcpy(mState.Mailbox, mState.SavedHeader, kSmmMailboxHeaderSize);
  }
}

void SaveHeader() { mState.HeaderSaved = MailboxReader().ReadBytes(0, mState.SavedHeader, kSmmMailboxHeaderSize); }

u8* MapMailbox(u64 physical) {
  if (!RangeFits(physical, kMailboxMapSize, ~u64{0})) {
    return nullptr;
  }
  return static_cast<u8*>(gOsServices->MapPhysicalMemory(physical, kMailboxMapSize));
}

// The buffer the mailbox names, mapped once. KIV_ERR_MAP_PHYSICAL when the
// firmware names a buffer the frame cannot carry, or it cannot be mapped.
KivStatus MapLockedBuffer() {
  if (mState.Buffer != nullptr) {
    return KIV_SUCCESS;
  }
  const u64 address = ReadMailboxU64(offsetof(SecureSmmMailbox, BufferAddress));
  mState.BufferPhysical = address;
  if (!RangeFits(address, kSecureSmmBufferSize, kSmiAddressLimit)) {
    return KIV_ERR_MAP_PHYSICAL;
  }
  mState.Buffer = static_cast<u8*>(gOsServices->MapPhysicalMemory(address, kSecureSmmBufferSize));
  return mState.Buffer != nullptr ? KIV_SUCCESS : KIV_ERR_MAP_PHYSICAL;
}

u8 MailboxSmiValue() { return static_cast<u8>(GetMailboxSwSmiNumber()); }

// One lock attempt: through the mailbox when one is mapped, and always in
// the registers, which a firmware without the table reads.
bool TryLock(u32 force) {
  if (mState.Mailbox != nullptr) {
    WriteMailboxU32(offsetof(SecureSmmMailbox, Command), kSmmMailboxLock);
    WriteMailboxU32(offsetof(SecureSmmMailbox, Argument), kSecureSmmBufferSize);
    WriteMailboxU32(offsetof(SecureSmmMailbox, Force), force);
  }
  VARAZIDU_CPU_CONTEXT frame = {};
  frame.Ecx = kSmmMailboxLock;
  frame.Esi = kSecureSmmBufferSize;
  frame.Edi = force;
  gOsServices->IoWrite8WithRegisters(gSmiPort, MailboxSmiValue(), &frame);
  const u32 status = mState.Revision >= kSmmMailboxPackedRevision && mState.Mailbox != nullptr
                         ? ReadMailboxU32(offsetof(SecureSmmMailbox, Command))
                         : frame.Ecx;
  if (force == 0) {
    KIV_TRACE(4, "Lock Status : 0x%08X\n", status);
  } else {
    KIV_TRACE(4, "Force Lock Status : 0x%08X\n", status);
  }
  if (mState.Mailbox != nullptr && status == 0) {
    SaveHeader();
    // A buffer that cannot be mapped now is reported by the first request
    // for it.
    (void)MapLockedBuffer();
    return true;
  }
  if (frame.Ecx == 0) {
    // The answer names the mailbox; it is mapped at the first request for
    // the buffer.
    if (frame.Esi != mState.MailboxPhysical) {
      mState.Mailbox = nullptr;
    }
    mState.MailboxPhysical = frame.Esi;
    return true;
  }
  return false;
}

// A platform that already holds the firmware's buffer hands it over; null
// slot: it never does.
bool TakePlatformBuffer() {
  u64 bufferPhysical = 0;
  void* bufferVirtual = nullptr;
  u64 mailboxPhysical = 0;
  if (gOsServices->GetPlatformSmmBuffer == nullptr ||
      !gOsServices->GetPlatformSmmBuffer(&bufferPhysical, &bufferVirtual, &mailboxPhysical)) {
    return false;
  }
  mState.BufferPhysical = bufferPhysical;
  mState.Buffer = static_cast<u8*>(bufferVirtual);
  mState.MailboxPhysical = mailboxPhysical;
  return true;
}

}  // namespace

KivStatus LocateSmmMailbox(u64* mailboxPhysical, void** mailbox) {
  mState.TableFound = false;
  mState.TableLength = 0;
  mState.Revision = 0;
  mState.SwSmiNumber = 0;
  memset(mState.Table, 0, sizeof mState.Table);
  *mailboxPhysical = 0;
  *mailbox = nullptr;
  KIV_TRACE(4, "Try to locate ACPI UEFI table...\n");
  const u32 length = gOsServices->ReadAcpiTable(kSmmMailboxTableSignature, mState.Table, sizeof mState.Table);
  SmmMailboxTable table = {};
  // A table longer than the copy is not read at all: the length is all the
  // answer holds.
  const ByteReader reader(mState.Table, length <= sizeof mState.Table ? length : 0);
  u8 identifier[16] = {};
  u64 physical = 0;
  u8* mapping = nullptr;
  const bool whole =
      reader.Read(0, &table) && reader.ReadBytes(offsetof(SmmMailboxTable, Identifier), identifier, sizeof identifier);
  if (whole && IsMailboxTableGuid(identifier)) {
    mState.TableFound = true;
    mState.TableLength = length;
    mState.Revision = table.Revision;
    mState.SwSmiNumber = table.SwSmiNumber;
    DumpUefiAcpiTable();
    const u64 address = table.MailBoxAddress;
    physical = RangeFits(address, kMailboxMapSize, ~u64{0}) ? address : 0;
    mapping = physical != 0 ? MapMailbox(physical) : nullptr;
    mState.MailboxPhysical = physical;
    mState.Mailbox = mapping;
  }
  KIV_TRACE(4, "Exit with MailboxAddress %llX (%llX)...\n", static_cast<unsigned long long>(physical),
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(mapping)));
  if (!mState.TableFound) {
    return KIV_ERR_UNDEFINED;
  }
  // The table names a mailbox the program cannot map: its address wraps, or
  // the platform refused it before asking (past what the processor
  // addresses), or the mapping failed.
  if (mapping == nullptr) {
    return KIV_ERR_MAP_PHYSICAL;
  }
  *mailboxPhysical = physical;
  *mailbox = mapping;
  return KIV_SUCCESS;
}

u16 GetMailboxRevision() { return mState.TableFound ? mState.Revision : 0; }

u32 GetMailboxSwSmiNumber() {
  return mState.TableFound && mState.SwSmiNumber != 0 ? mState.SwSmiNumber : kDefaultMailboxSmi;
}

bool IsMailboxTableGuid(const u8 (&identifier)[16]) {
  return memcmp(identifier, &kSmmMailboxTableGuid, sizeof kSmmMailboxTableGuid) == 0;
}

void DumpUefiAcpiTable() {
  const ByteReader reader(mState.Table, mState.TableLength);
  SmmMailboxTable table = {};
  u32 signature = 0;
  if (!mState.TableFound || !reader.Read(0, &table) || !reader.ReadU32(0, &signature)) {
    return;
  }
  // Fields copied out of the packed record before they are formatted.
  const u32 length = table.Header.Length;
  const u32 oemRevision = table.Header.OemRevision;
  const u32 creatorId = table.Header.CreatorId;
  const u32 creatorRevision = table.Header.CreatorRevision;
  const u32 guidData1 = table.Identifier.Data1;
  const u16 guidData2 = table.Identifier.Data2;
  const u16 guidData3 = table.Identifier.Data3;
  const u8* const guidData4 = table.Identifier.Data4;
  const u16 dataOffset = table.DataOffset;
  const u16 revision = table.Revision;
  const u64 mailboxAddress = table.MailBoxAddress;
  const u32 swSmiNumber = table.SwSmiNumber;
  const u32 headerSize = table.MailBoxHeaderSize;
  LogAtLevel(4, "  UEFI ACPI table located...\n");
  LogAtLevel(4, "  Signature       : %08X\n", signature);
  LogAtLevel(4, "  Length          : %08X\n", length);
  LogAtLevel(4, "  Revision        : %02X\n", table.Header.Revision);
  LogAtLevel(4, "  Checksum        : %02X\n", table.Header.Checksum);
  LogAtLevel(4, "  OemId           : %02X %02X %02X %02X %02X %02X\n", table.Header.OemId[0], table.Header.OemId[1],
             table.Header.OemId[2], table.Header.OemId[3], table.Header.OemId[4], table.Header.OemId[5]);
  LogAtLevel(4, "  OemTableId      : %02X %02X %02X %02X %02X %02X %02X %02X\n", table.Header.OemTableId[0],
             table.Header.OemTableId[1], table.Header.OemTableId[2], table.Header.OemTableId[3],
             table.Header.OemTableId[4], table.Header.OemTableId[5], table.Header.OemTableId[6],
             table.Header.OemTableId[7]);
  LogAtLevel(4, "  OemRevision     : %08X\n", oemRevision);
  LogAtLevel(4, "  CreatorId       : %08X\n", creatorId);
  LogAtLevel(4, "  CreatorRevision : %08X\n", creatorRevision);
  LogAtLevel(4, "  Identifier      : %08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X\n", guidData1, guidData2,
             guidData3, guidData4[0], guidData4[1], guidData4[2], guidData4[3], guidData4[4], guidData4[5],
             guidData4[6], guidData4[7]);
  LogAtLevel(4, "      DataOffset        : %04X\n", dataOffset);
  LogAtLevel(4, "      Revision          : %04X\n", revision);
  LogAtLevel(4, "      MailBoxAddress    : %llX\n", static_cast<unsigned long long>(mailboxAddress));
  LogAtLevel(4, "      SwSmiNumber       : %08X\n", swSmiNumber);
  LogAtLevel(4, "      MailBoxHeaderSize : %08X\n", headerSize);
}

bool LockSmmBuffer() {
  if (TakePlatformBuffer()) {
    return true;
  }
  mState.HeaderSaved = false;
  u64 mailboxPhysical = 0;
  void* mailbox = nullptr;
  // Without the table the lock travels in the registers alone.
  (void)LocateSmmMailbox(&mailboxPhysical, &mailbox);
  if (TryLock(0) || TryLock(1)) {
    return true;
  }
  KIV_TRACE(4, "System doesn't support WSMT...\n");
  // A mailbox the utility does not hold carries none of its SMIs; its
  // mapping is the platform's to undo.
  mState.MailboxPhysical = 0;
  mState.Mailbox = nullptr;
  return false;
}

KivStatus GetSecureSmmBuffer(u32 size, u64* physical, void** virtualAddress) {
  if (size > kSecureSmmBufferSize || mState.MailboxPhysical == 0) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  if (mState.Buffer == nullptr) {
    if (mState.Mailbox == nullptr) {
      mState.Mailbox = MapMailbox(mState.MailboxPhysical);
      KIV_TRACE(4, "MailboxAddress %llX (%llX)...\n", static_cast<unsigned long long>(mState.MailboxPhysical),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(mState.Mailbox)));
      if (mState.Mailbox == nullptr) {
        return KIV_ERR_MAP_PHYSICAL;
      }
      SaveHeader();
    }
    const KivStatus mapped = MapLockedBuffer();
    if (mapped != KIV_SUCCESS) {
      return mapped;
    }
  }
  *physical = mState.BufferPhysical;
  *virtualAddress = mState.Buffer;
  KIV_TRACE(4, "BufferAddress %llX (%llX)\n", static_cast<unsigned long long>(mState.BufferPhysical),
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(mState.Buffer)));
  return KIV_SUCCESS;
}

void ReleaseSecureSmmBuffer(u64, u32) {
  if (mState.Mailbox == nullptr) {
    return;
  }
  KIV_TRACE(4, "Release Secure SMM Buffer...\n");
  RestoreSavedHeader();
  if (mState.Revision >= kSmmMailboxPackedRevision) {
    WriteMailboxU32(offsetof(SecureSmmMailbox, Command), kSmmMailboxRelease);
  }
  // The header is back as published; the port write's packing must not
  // restore it once more over the release command.
  mState.HeaderSaved = false;
  VARAZIDU_CPU_CONTEXT frame = {};
  frame.Ecx = kSmmMailboxRelease;
  gOsServices->IoWrite8WithRegisters(gSmiPort, MailboxSmiValue(), &frame);
  mState.MailboxPhysical = 0;
  mState.Mailbox = nullptr;
  mState.BufferPhysical = 0;
  mState.Buffer = nullptr;
  mState.Packed = false;
}

// A command the firmware has not finished (a lock in progress, a release)
// is left in place: the registers then travel in the frame alone.
void PackSmmCommunicate(VARAZIDU_CPU_CONTEXT* frame, u8 smiValue) {
  mState.Packed = false;
  if (mState.Mailbox == nullptr) {
    return;
  }
  RestoreSavedHeader();
  if (mState.Revision < kSmmMailboxPackedRevision) {
    return;
  }
  const u32 command = ReadMailboxU32(offsetof(SecureSmmMailbox, Command));
  if (command == kSmmMailboxLock || command == kSmmMailboxRelease || command == kSmmMailboxCommand3) {
    return;
  }
  WriteMailboxU32(offsetof(SecureSmmMailbox, Command), kSmmMailboxRegisters);
  WriteMailboxU32(offsetof(SecureSmmMailbox, Argument), smiValue);
  WriteMailboxU64(offsetof(SecureSmmMailbox, Eax), frame->Eax);
  WriteMailboxU64(offsetof(SecureSmmMailbox, Ebx), frame->Ebx);
  WriteMailboxU64(offsetof(SecureSmmMailbox, Ecx), frame->Ecx);
  WriteMailboxU64(offsetof(SecureSmmMailbox, Edx), frame->Edx);
  WriteMailboxU64(offsetof(SecureSmmMailbox, Esi), frame->Esi);
  WriteMailboxU64(offsetof(SecureSmmMailbox, Edi), frame->Edi);
  mState.Packed = true;
}

void UnpackSmmCommunicate(VARAZIDU_CPU_CONTEXT* frame) {
  if (!mState.Packed || mState.Mailbox == nullptr || mState.Revision < kSmmMailboxPackedRevision) {
    return;
  }
  frame->Eax = static_cast<u32>(ReadMailboxU64(offsetof(SecureSmmMailbox, Eax)));
  frame->Ebx = static_cast<u32>(ReadMailboxU64(offsetof(SecureSmmMailbox, Ebx)));
  frame->Ecx = static_cast<u32>(ReadMailboxU64(offsetof(SecureSmmMailbox, Ecx)));
  frame->Edx = static_cast<u32>(ReadMailboxU64(offsetof(SecureSmmMailbox, Edx)));
  frame->Esi = static_cast<u32>(ReadMailboxU64(offsetof(SecureSmmMailbox, Esi)));
  frame->Edi = static_cast<u32>(ReadMailboxU64(offsetof(SecureSmmMailbox, Edi)));
  mState.Packed = false;
}

bool IsSmmMailboxActive() { return mState.MailboxPhysical != 0 && mState.Mailbox != nullptr; }

void ResetSmmMailboxState() { mState = {}; }
