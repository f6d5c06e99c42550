// The machine's ACPI tables behind a root pointer of their own, laid out as
// a firmware lays them out: the XSDT lists every table but the DSDT, which
// the FADT names (the Linux host shows the DSDT as a file beside the
// others).
#include "SimAcpiUefi.h"

#include <string.h>

#include <optional>
#include <utility>
#include <vector>

#include "AcpiTableLayout.h"
#include "KivString.h"
#include "SimFirmware.h"

namespace {

// The tables a simulated machine may have (tools/mkmachine).
// The DSDT last: it is no root-table entry.
constexpr const char* kMachineTables[] = {"FACP", "UEFI", "FIDT", "DSDT"};

constexpr size_t kRsdpSize = 36;
constexpr size_t kRsdpFirstPartSize = 20;  // what the first checksum covers
constexpr size_t kXsdtEntrySize = 8;
constexpr size_t kTableAlignment = 16;
constexpr size_t kAcpiChecksumOffset = 9;

// One block for the root pointer, the XSDT and the tables, so that the
// addresses written into them stay where they point.
constinit std::vector<u8> mTables;
constinit std::vector<EFI_CONFIGURATION_TABLE> mEntries;

void PutLe(u8* at, u64 value, size_t width) {
  for (size_t i = 0; i < width; i++) {
    at[i] = static_cast<u8>(value >> (8 * i));
  }
}

size_t Aligned(size_t size) { return (size + kTableAlignment - 1) & ~(kTableAlignment - 1); }

u64 AddressOf(const u8* bytes) { return static_cast<u64>(reinterpret_cast<uintptr_t>(bytes)); }

bool IsAcpiRootPointer(const EFI_GUID& guid) {
  return memcmp(&guid, &kAcpi10TableGuid, sizeof guid) == 0 || memcmp(&guid, &kAcpi20TableGuid, sizeof guid) == 0;
}

}  // namespace

void SimPublishMachineAcpiTables(const std::string& root, const EFI_SYSTEM_TABLE& firmware,
                                 EFI_SYSTEM_TABLE* published) {
  std::vector<std::vector<u8>> tables;
  for (const char* signature : kMachineTables) {
    std::optional<std::vector<u8>> table = SimReadAcpiTable(root, signature);
    if (table && table->size() >= kAcpiHeaderSize) {
      tables.push_back(std::move(*table));
    }
  }
  if (tables.empty()) {
    return;
  }

  // The DSDT is no root-table entry: it goes last, and the FADT points at it.
  size_t listed = tables.size();
  const bool hasDsdt = memcmp(tables.back().data(), "DSDT", 4) == 0;
  if (hasDsdt) {
    listed--;
  }
  const size_t xsdtSize = kAcpiHeaderSize + kXsdtEntrySize * listed;
  size_t total = Aligned(kRsdpSize) + Aligned(xsdtSize);
  for (const std::vector<u8>& table : tables) {
    total += Aligned(table.size());
  }
  mTables.assign(total + kTableAlignment, 0);
  // The block's start rounded up: the root pointer sits on 16 bytes.
  u8* rsdp = mTables.data() + (kTableAlignment - AddressOf(mTables.data()) % kTableAlignment) % kTableAlignment;
  u8* xsdt = rsdp + Aligned(kRsdpSize);
  u8* next = xsdt + Aligned(xsdtSize);
  u8* fadt = nullptr;
  size_t fadtSize = 0;
  for (size_t i = 0; i < tables.size(); i++) {
    memcpy(next, tables[i].data(), tables[i].size());
    if (i < listed) {
      PutLe(xsdt + kAcpiHeaderSize + kXsdtEntrySize * i, AddressOf(next), kXsdtEntrySize);
      if (memcmp(next, "FACP", 4) == 0) {
        fadt = next;
        fadtSize = tables[i].size();
      }
    } else if (fadt != nullptr && fadtSize >= kFadtDsdtOffset + 4) {
      // The DSDT field, and the FADT's checksum made good again.
      PutLe(fadt + kFadtDsdtOffset, AddressOf(next), 4);
      fadt[kAcpiChecksumOffset] = 0;
      fadt[kAcpiChecksumOffset] = ChecksumComplement8(fadt, static_cast<u32>(fadtSize));
    }
    next += Aligned(tables[i].size());
  }
  memcpy(xsdt, "XSDT", 4);
  PutLe(xsdt + kAcpiLengthOffset, xsdtSize, 4);
  xsdt[8] = 1;  // revision
  memcpy(xsdt + 10, "KIVSIM", 6);
  xsdt[9] = ChecksumComplement8(xsdt, static_cast<u32>(xsdtSize));

  memcpy(rsdp, "RSD PTR ", 8);
  memcpy(rsdp + 9, "KIVSIM", 6);
  rsdp[15] = 2;  // revision: the XSDT's address follows the RSDT's
  PutLe(rsdp + 20, kRsdpSize, 4);
  PutLe(rsdp + 24, AddressOf(xsdt), 8);
  rsdp[8] = ChecksumComplement8(rsdp, kRsdpFirstPartSize);
  rsdp[32] = ChecksumComplement8(rsdp, kRsdpSize);

  mEntries.clear();
  for (UINTN i = 0; firmware.ConfigurationTable != nullptr && i < firmware.NumberOfTableEntries; i++) {
    if (!IsAcpiRootPointer(firmware.ConfigurationTable[i].VendorGuid)) {
      mEntries.push_back(firmware.ConfigurationTable[i]);
    }
  }
  mEntries.push_back(EFI_CONFIGURATION_TABLE{.VendorGuid = kAcpi20TableGuid, .VendorTable = rsdp});
  published->ConfigurationTable = mEntries.data();
  published->NumberOfTableEntries = mEntries.size();
}
