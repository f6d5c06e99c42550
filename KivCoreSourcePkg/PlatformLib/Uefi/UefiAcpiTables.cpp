// ACPI tables in the UEFI shell: found from the configuration table's root
// pointer through the XSDT or RSDT, and the SMI command port of the FADT.
#include "AcpiTableLayout.h"
#include "ByteReader.h"
#include "UefiLayerState.h"
#include "UefiLib.h"

namespace Uefi {

namespace {

constexpr u16 kUnsetSmiCommandPort = 0x80;
// The root pointer: the RSDT's u32 address in the first revision, the
// XSDT's u64 address from the second on.
constexpr u32 kRsdpRevision1Size = 20;
constexpr u32 kRsdpRevision2Size = 36;
constexpr u32 kRsdpRsdtAddressOffset = 16;
constexpr u32 kRsdpXsdtAddressOffset = 24;

// A u32 or u64 physical address.
bool ReadAddress(const ByteReader& reader, u64 offset, u32 width, u64* address) {
  if (width == 8) {
    return reader.ReadU64(offset, address);
  }
  u32 narrow = 0;
  if (!reader.ReadU32(offset, &narrow)) {
    return false;
  }
  *address = narrow;
  return true;
}

// The table at a physical address, as long as its header says; false when
// the address is unusable or the header claims less than itself.
bool TableAt(u64 address, ByteReader* table) {
  const void* header = PhysicalPointer(address, kAcpiHeaderSize);
  u32 length = 0;
  if (header == nullptr || !ByteReader(header, kAcpiHeaderSize).ReadU32(kAcpiLengthOffset, &length) ||
      length < kAcpiHeaderSize) {
    return false;
  }
  const void* whole = PhysicalPointer(address, length);
  if (whole == nullptr) {
    return false;
  }
  *table = ByteReader(whole, length);
  return true;
}

// The first table of the root table's entries (u32 or u64 addresses after
// its header) whose signature matches.
bool FindInRootTable(u64 rootAddress, u32 entrySize, u32 signature, ByteReader* found) {
  ByteReader root;
  if (!TableAt(rootAddress, &root)) {
    return false;
  }
  const u64 entries = (root.Size() - kAcpiHeaderSize) / entrySize;
  for (u64 index = 0; index < entries; index++) {
    const u64 offset = kAcpiHeaderSize + index * entrySize;
    u64 address = 0;
    if (!ReadAddress(root, offset, entrySize, &address)) {
      return false;
    }
    ByteReader table;
    u32 tableSignature = 0;
    if (TableAt(address, &table) && table.ReadU32(kAcpiSignatureOffset, &tableSignature) &&
        tableSignature == signature) {
      *found = table;
      return true;
    }
  }
  return false;
}

// The RSDT first, then the XSDT: a table in both is the RSDT's copy.
bool FindTable(u32 signature, ByteReader* found) {
  struct RootWalk {
    const EFI_GUID* Guid;
    u32 RsdpSize;
    u32 AddressOffset;
    u32 EntrySize;
  };
  static constexpr RootWalk kWalks[] = {
      {&kAcpi10TableGuid, kRsdpRevision1Size, kRsdpRsdtAddressOffset, 4},
      {&kAcpi20TableGuid, kRsdpRevision2Size, kRsdpXsdtAddressOffset, 8},
  };
  for (const RootWalk& walk : kWalks) {
    const void* rsdp = nullptr;
    if (FindConfigurationTable(walk.Guid, &rsdp) != KIV_SUCCESS || rsdp == nullptr) {
      continue;
    }
    const ByteReader pointer(rsdp, walk.RsdpSize);
    u64 rootAddress = 0;
    if (ReadAddress(pointer, walk.AddressOffset, walk.EntrySize, &rootAddress) &&
        FindInRootTable(rootAddress, walk.EntrySize, signature, found)) {
      return true;
    }
  }
  return false;
}

// The table's length; the table copied when the buffer holds all of it.
u32 HandOut(const ByteReader& table, void* buffer, u32 bufferSize) {
  const u32 length = static_cast<u32>(table.Size());
  if (buffer != nullptr && bufferSize >= length && !table.ReadBytes(0, buffer, length)) {
    return 0;
  }
  return length;
}

}  // namespace

KivStatus FindConfigurationTable(const EFI_GUID* guid, const void** table) {
  const void* found = GetSystemConfigurationTable(SystemTable(), *guid);
  if (found == nullptr) {
    return KIV_ERR_UNDEFINED;
  }
  *table = found;
  return KIV_SUCCESS;
}

u32 ReadAcpiTable(u32 signature, void* buffer, u32 bufferSize) {
  ByteReader table;
  return FindTable(signature, &table) ? HandOut(table, buffer, bufferSize) : 0;
}

// The DSDT is not among the root tables' entries: the FADT names it.
u32 ReadAcpiTableOrDsdt(u32 signature, void* buffer, u32 bufferSize) {
  if (signature != kAcpiSignatureDsdt) {
    return ReadAcpiTable(signature, buffer, bufferSize);
  }
  ByteReader fadt;
  u32 dsdtAddress = 0;
  ByteReader dsdt;
  if (!FindTable(kAcpiSignatureFacp, &fadt) || !fadt.ReadU32(kFadtDsdtOffset, &dsdtAddress) ||
      !TableAt(dsdtAddress, &dsdt)) {
    return 0;
  }
  return HandOut(dsdt, buffer, bufferSize);
}

KivStatus GetSmiCommandPort(u16* port) {
  *port = kUnsetSmiCommandPort;
  ByteReader fadt;
  if (FindTable(kAcpiSignatureFacp, &fadt)) {
    (void)FadtSmiCommandPort(fadt, port);  // else the unset port stays
  }
  return KIV_SUCCESS;
}

}  // namespace Uefi
