// ACPI tables found through the system table's configuration table: the
// RSDT's walk first, the XSDT's second, and the SMI command port the FADT
// declares.
#include "AcpiTableLayout.h"
#include "FakeUefiFirmware.h"

namespace KIV_TEST_FILE {

using FakeUefi::Bytes;
using FakeUefi::Firmware;

// Stores value little-endian, least significant byte first: 0x11223344 at offset 4 puts 0x44,
// 0x33, 0x22, 0x11 into bytes 4 to 7. operator[] does no bounds check, so offset + 4 must lie
// within bytes.
void PutU32(Bytes& bytes, size_t offset, u32 value) {
  for (int i = 0; i < 4; i++) {
    bytes[offset + i] = static_cast<u8>(value >> (8 * i));
  }
}

void PutU64(Bytes& bytes, size_t offset, u64 value) {
  for (int i = 0; i < 8; i++) {
    bytes[offset + i] = static_cast<u8>(value >> (8 * i));
  }
}

// A table of size bytes whose header declares length; the bytes after the
// header carry fill.
Bytes Table(const char (&signature)[5], u32 length, u8 fill = 0x5A, size_t size = 0) {
  // A size of 0 makes the buffer exactly length bytes. A larger size lets a test declare a length
  // shorter than the bytes present, so that data sits past the declared end.
  Bytes table(size != 0 ? size : length, fill);
  for (size_t i = 0; i < 4; i++) {
    table.at(i) = static_cast<u8>(signature[i]);
  }
  PutU32(table, kAcpiLengthOffset, length);
  return table;
}

// A FADT of 244 bytes; tests that want it shorter change its declared
// length and leave the bytes after it, so only the length can hide a field.
Bytes Fadt(u32 smiCommand, u32 dsdtAddress = 0) {
  // A fill of 0 leaves every unset FADT field zero, and a DSDT address of 0 is the case the DSDT
  // tests treat as naming no DSDT.
  Bytes fadt = Table("FACP", 244, 0);
  PutU32(fadt, kFadtDsdtOffset, dsdtAddress);
  PutU32(fadt, kFadtSmiCommandOffset, smiCommand);
  return fadt;
}

// The root tables with their entries, placed, and the root pointers in the
// configuration table (no pointer when a walk has no tables).
void InstallRoots(Firmware& firmware, const std::vector<u64>& rsdtEntries, const std::vector<u64>& xsdtEntries) {
  // An empty list installs neither an RSDT nor an ACPI 1.0 configuration entry, which is how the
  // tests leave one walk out.
  if (!rsdtEntries.empty()) {
    // The declared length is the header plus 4 bytes per 32-bit entry; two entries give
    // kAcpiHeaderSize + 8.
    Bytes rsdt = Table("RSDT", static_cast<u32>(kAcpiHeaderSize + 4 * rsdtEntries.size()), 0);
    for (size_t i = 0; i < rsdtEntries.size(); i++) {
      // Only the low 32 bits of each address fit in an RSDT entry.
      PutU32(rsdt, kAcpiHeaderSize + 4 * i, static_cast<u32>(rsdtEntries[i]));
    }
    // A 20-byte ACPI 1.0 pointer: the "RSD PTR " signature, then the RSDT address at offset 16;
    // checksum and revision stay zero.
    Bytes rsdp(20, 0);
    memcpy(rsdp.data(), "RSD PTR ", 8);
    PutU32(rsdp, 16, static_cast<u32>(firmware.Place(rsdt)));
    firmware.AddConfigurationTable(kAcpi10TableGuid, firmware.Place(rsdp));
  }
  if (!xsdtEntries.empty()) {
    Bytes xsdt = Table("XSDT", static_cast<u32>(kAcpiHeaderSize + 8 * xsdtEntries.size()), 0);
    for (size_t i = 0; i < xsdtEntries.size(); i++) {
      PutU64(xsdt, kAcpiHeaderSize + 8 * i, xsdtEntries[i]);
    }
    // A 36-byte pointer with revision 2 at offset 15 and the 64-bit XSDT address at offset 24.
    Bytes rsdp(36, 0);
    memcpy(rsdp.data(), "RSD PTR ", 8);
    rsdp[15] = 2;
    PutU64(rsdp, 24, firmware.Place(xsdt));
    firmware.AddConfigurationTable(kAcpi20TableGuid, firmware.Place(rsdp));
  }
}

constexpr u32 kApic = AcpiSignature("APIC");

TEST(UefiAcpiTables, TheRsdtIsWalkedFirstAndTheXsdtSecond) {
  const struct {
    const char* Name;
    bool InRsdt;
    bool InXsdt;
    u8 Expected;  // fill of the table handed out; 0: none
  } cases[] = {
      {"only in the RSDT", true, false, 0x11},
      {"only in the XSDT", false, true, 0x22},
      {"in both: the RSDT's copy", true, true, 0x11},
      {"in neither", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Firmware firmware;
    // The HPET leads both roots, so the APIC has to be found past another entry.
    const u64 other = firmware.Place(Table("HPET", 56, 0x33));
    // The two copies differ in fill (0x11 against 0x22) and length (60 against 64), so the bytes
    // read back show which root was used.
    const u64 rsdtCopy = firmware.Place(Table("APIC", 60, 0x11));
    const u64 xsdtCopy = firmware.Place(Table("APIC", 64, 0x22));
    std::vector<u64> rsdt = {other};
    std::vector<u64> xsdt = {other};
    if (c.InRsdt) rsdt.push_back(rsdtCopy);
    if (c.InXsdt) xsdt.push_back(xsdtCopy);
    InstallRoots(firmware, rsdt, xsdt);

    // A null buffer with size 0 asks only for the length; 0 means no table was found.
    const u32 length = Uefi::ReadAcpiTable(kApic, nullptr, 0);
    if (c.Expected == 0) {
      EXPECT_EQ(length, 0u);
      continue;
    }
    // Rebuilds the table expected from its fill: 0x11 gives the RSDT's 60-byte copy, 0x22 the
    // XSDT's 64-byte copy.
    const Bytes expected = Table("APIC", c.Expected == 0x11 ? 60 : 64, c.Expected);
    ASSERT_EQ(length, expected.size());
    Bytes buffer(length, 0);
    EXPECT_EQ(Uefi::ReadAcpiTable(kApic, buffer.data(), length), length);
    EXPECT_EQ(buffer, expected);
  }
}

TEST(UefiAcpiTables, ABufferOneByteShortGetsTheLengthAndStaysUntouched) {
  Firmware firmware;
  InstallRoots(firmware, {firmware.Place(Table("APIC", 60))}, {});
  Bytes buffer(59, 0xEE);
  // 59 is one short of the 60 needed, so the call returns the full length and copies nothing.
  EXPECT_EQ(Uefi::ReadAcpiTable(kApic, buffer.data(), 59), 60u);
  EXPECT_EQ(buffer, Bytes(59, 0xEE));
}

TEST(UefiAcpiTables, BrokenRootsAndTablesAreNotFollowed) {
  Firmware firmware;
  // A table whose header claims less than the header itself, an entry of 0,
  // and an ACPI 1.0 GUID that differs only in its last byte.
  InstallRoots(firmware, {0, firmware.Place(Table("APIC", 35))}, {});
  EFI_GUID almost = kAcpi10TableGuid;
  // Flipping the lowest bit of the GUID's last byte makes it differ from the ACPI 1.0 GUID by a
  // single bit.
  almost.Data4[7] ^= 1;
  Bytes rsdt = Table("RSDT", kAcpiHeaderSize + 4, 0);
  PutU32(rsdt, kAcpiHeaderSize, static_cast<u32>(firmware.Place(Table("HPET", 56))));
  Bytes rsdp(20, 0);
  PutU32(rsdp, 16, static_cast<u32>(firmware.Place(rsdt)));
  firmware.AddConfigurationTable(almost, firmware.Place(rsdp));
  const void* found = nullptr;
  // The near-GUID entry is found when asked for by its exact GUID, yet the ACPI reads below must
  // not follow it.
  EXPECT_EQ(Uefi::FindConfigurationTable(&almost, &found), KIV_SUCCESS);
  // The APIC's length is below the header size and the other entry is 0, so neither may be read.
  EXPECT_EQ(Uefi::ReadAcpiTable(kApic, nullptr, 0), 0u);
  EXPECT_EQ(Uefi::ReadAcpiTable(AcpiSignature("HPET"), nullptr, 0), 0u);  // only behind the wrong GUID
}

TEST(UefiAcpiTables, ARootLengthThatCutsAnEntryWalksOnlyTheWholeEntries) {
  Firmware firmware;
  const u64 apic = firmware.Place(Table("APIC", 60));
  // The declared length holds one whole entry plus 3 bytes, while the buffer has room for two; (4
  // + 3) / 4 = 1 whole entry is walked.
  Bytes rsdt = Table("RSDT", kAcpiHeaderSize + 4 + 3, 0, kAcpiHeaderSize + 8);
  PutU32(rsdt, kAcpiHeaderSize, static_cast<u32>(firmware.Place(Table("HPET", 56))));
  PutU32(rsdt, kAcpiHeaderSize + 4, static_cast<u32>(apic));  // beyond the declared whole entries
  Bytes rsdp(20, 0);
  PutU32(rsdp, 16, static_cast<u32>(firmware.Place(rsdt)));
  firmware.AddConfigurationTable(kAcpi10TableGuid, firmware.Place(rsdp));
  EXPECT_EQ(Uefi::ReadAcpiTable(AcpiSignature("HPET"), nullptr, 0), 56u);
  // The APIC sits in bytes that exist but lie past the declared length, so it must not be found.
  EXPECT_EQ(Uefi::ReadAcpiTable(kApic, nullptr, 0), 0u);
}

TEST(UefiAcpiTables, TheSmiCommandPortComesFromTheFadtOrStays0x80) {
  const struct {
    const char* Name;
    bool HasFadt;
    bool InXsdtOnly;
    u32 SmiCommand;
    u32 Length;
    u16 Expected;
  } cases[] = {
      {"0xB2", true, false, 0xB2, 244, 0xB2},
      {"found through the XSDT", true, true, 0xB0, 244, 0xB0},
      {"upper half of the field ignored", true, false, 0x123400B2, 244, 0xB2},
      {"no FADT", false, false, 0, 0, 0x80},
      {"no port declared", true, false, 0, 244, 0x80},
      {"field just inside", true, false, 0xB2, kFadtSmiCommandOffset + 4, 0xB2},
      {"one byte too short", true, false, 0xB2, kFadtSmiCommandOffset + 3, 0x80},
      {"header only", true, false, 0xB2, kAcpiHeaderSize, 0x80},
      {"shorter than its header", true, false, 0xB2, kAcpiHeaderSize - 1, 0x80},
  };
  // Each case sets only the declared FADT length, the port field or the root used. A length of
  // kFadtSmiCommandOffset + 4 still covers the field, while + 3 cuts its last byte and the result
  // falls back to 0x80. Only the low 16 bits of 0x123400B2 reach the u16 port, giving 0xB2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Firmware firmware;
    // The HPET comes first, so the FADT is reached only after another entry.
    std::vector<u64> entries = {firmware.Place(Table("HPET", 56))};
    if (c.HasFadt) {
      Bytes fadt = Fadt(c.SmiCommand);
      // Only the length field changes; the port bytes stay in place beyond a short length.
      PutU32(fadt, kAcpiLengthOffset, c.Length);
      entries.push_back(firmware.Place(fadt));
    }
    if (c.InXsdtOnly) {
      // The RSDT keeps only the HPET, so the FADT is reachable through the XSDT alone.
      InstallRoots(firmware, {entries[0]}, entries);
    } else {
      InstallRoots(firmware, entries, {});
    }
    u16 port = 0;
    EXPECT_EQ(Uefi::GetSmiCommandPort(&port), KIV_SUCCESS);
    EXPECT_EQ(port, c.Expected);
  }
}

TEST(UefiAcpiTables, NoConfigurationTableAtAllKeeps0x80) {
  Firmware firmware;
  u16 port = 0;
  EXPECT_EQ(Uefi::GetSmiCommandPort(&port), KIV_SUCCESS);
  EXPECT_EQ(port, 0x80);
  const void* table = nullptr;
  // Without any configuration table the lookup fails, but GetSmiCommandPort above still succeeds
  // with the default port.
  EXPECT_EQ(Uefi::FindConfigurationTable(&kAcpi10TableGuid, &table), KIV_ERR_UNDEFINED);
}

TEST(UefiAcpiTables, TheDsdtIsFoundThroughTheFadt) {
  Firmware firmware;
  const Bytes dsdt = Table("DSDT", 100, 0x44);
  const u64 dsdtAddress = firmware.Place(dsdt);
  // The DSDT is named only by the FADT's address field and never appears as a root entry.
  InstallRoots(firmware, {firmware.Place(Fadt(0xB2, static_cast<u32>(dsdtAddress)))}, {});

  // Size 0: the length, nothing copied.
  Bytes buffer(100, 0xEE);
  // A non-null buffer with size 0 still returns only the length and leaves the 0xEE bytes
  // unchanged.
  EXPECT_EQ(Uefi::ReadAcpiTableOrDsdt(kAcpiSignatureDsdt, buffer.data(), 0), 100u);
  EXPECT_EQ(buffer, Bytes(100, 0xEE));
  EXPECT_EQ(Uefi::ReadAcpiTableOrDsdt(kAcpiSignatureDsdt, buffer.data(), 100), 100u);
  EXPECT_EQ(buffer, dsdt);
  // Other signatures are read as usual; the DSDT is not among the roots' entries.
  EXPECT_EQ(Uefi::ReadAcpiTableOrDsdt(kAcpiSignatureFacp, nullptr, 0), 244u);
  // A plain table read does not follow the FADT, so the DSDT is not found this way.
  EXPECT_EQ(Uefi::ReadAcpiTable(kAcpiSignatureDsdt, nullptr, 0), 0u);
}

TEST(UefiAcpiTables, NoDsdtWithoutAFadtThatNamesOne) {
  const struct {
    const char* Name;
    bool HasFadt;
    u32 FadtLength;
    bool DsdtAddressSet;
  } cases[] = {
      {"no FADT", false, 0, false},
      {"FADT too short for the field", true, kFadtDsdtOffset + 3, true},
      {"DSDT address 0", true, 244, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Firmware firmware;
    const u64 dsdtAddress = firmware.Place(Table("DSDT", 100));
    std::vector<u64> entries = {firmware.Place(Table("HPET", 56))};
    if (c.HasFadt) {
      // In the too-short case the address is written, but the declared length kFadtDsdtOffset + 3
      // cuts off the field's last byte.
      Bytes fadt = Fadt(0xB2, c.DsdtAddressSet ? static_cast<u32>(dsdtAddress) : 0);
      PutU32(fadt, kAcpiLengthOffset, c.FadtLength);
      entries.push_back(firmware.Place(fadt));
    }
    InstallRoots(firmware, entries, {});
    EXPECT_EQ(Uefi::ReadAcpiTableOrDsdt(kAcpiSignatureDsdt, nullptr, 0), 0u);
  }
}

}  // namespace
