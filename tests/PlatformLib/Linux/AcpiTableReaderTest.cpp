// ACPI tables read from the machine's sysfs directory, and the SMI command
// port taken from the FADT once per run.
#include <stdio.h>
#include <string.h>

#include <string>

#include "AcpiTables.h"
#include "LinuxTestMachine.h"
#include "SmiBuffer.h"
#include "TextPatterns.h"
#include "VerboseLog.h"

namespace KIV_TEST_FILE {

// The tests reach these sysfs paths inside the test machine through HostPath, as the unlink calls
// below do.
constexpr char kFacp[] = "/sys/firmware/acpi/tables/FACP";
constexpr char kDsdt[] = "/sys/firmware/acpi/tables/DSDT";

using AcpiTableTest = LinuxMachineTest;

// A FADT whose header claims a length, cut or padded to a file size.
Bytes FadtWithLength(uint32_t smiCommand, uint32_t length, size_t fileSize) {
  // Bytes 4 to 7 hold the ACPI header's Length field, little-endian; a length of 300 (0x12C)
  // becomes 2C 01 00 00.
  Bytes table = BuildFadt(smiCommand);
  table.resize(fileSize, 0);
  // The bound keeps the loop inside the resized table, so a 1-byte file gets no length bytes.
  for (int i = 0; i < 4 && 4 + i < static_cast<int>(fileSize); i++) {
    table[4 + i] = static_cast<uint8_t>(length >> (8 * i));
  }
  return table;
}

TEST_F(AcpiTableTest, SizeQueryThenReadCopiesTheWholeTable) {
  const Bytes dsdt = ReadBytes(kDsdt);
  // A null buffer with capacity 0 is the size query: the result is the table's full length.
  const u32 length = ReadAcpiTable(kAcpiSignatureDsdt, nullptr, 0);
  ASSERT_EQ(length, dsdt.size());

  Bytes buffer(length, 0xEE);
  EXPECT_EQ(ReadAcpiTable(kAcpiSignatureDsdt, buffer.data(), length), length);
  EXPECT_EQ(buffer, dsdt);
}

TEST_F(AcpiTableTest, SmallerBufferGetsTheLengthAndStaysUntouched) {
  const u32 length = static_cast<u32>(ReadBytes(kDsdt).size());
  Bytes buffer(length - 1, 0xEE);
  // A buffer one byte too small still gets the full length back, so the caller can grow it and
  // read again.
  EXPECT_EQ(ReadAcpiTable(kAcpiSignatureDsdt, buffer.data(), length - 1), length);
  EXPECT_EQ(buffer, Bytes(length - 1, 0xEE));
}

TEST_F(AcpiTableTest, MissingOrHeaderlessTablesReadAsZero) {
  const struct {
    const char* Name;
    size_t FileSize;  // 0: no file
  } cases[] = {{"missing", 0}, {"35 bytes", 35}, {"1 byte", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    unlink(HostPath(kDsdt).c_str());
    if (c.FileSize != 0) {
      Bytes table = BuildDsdt();
      table.resize(c.FileSize);
      ASSERT_TRUE(WriteMachineFile(Machine, kDsdt, table));
    }
    Bytes buffer(64, 0xEE);
    EXPECT_EQ(ReadAcpiTable(kAcpiSignatureDsdt, nullptr, 0), 0u);
    EXPECT_EQ(ReadAcpiTable(kAcpiSignatureDsdt, buffer.data(), 64), 0u);
    EXPECT_EQ(buffer, Bytes(64, 0xEE));
  }
}

TEST_F(AcpiTableTest, FileEndingBeforeItsLengthShowsAsAShortResult) {
  // The header claims 300 bytes but the file holds 276. The size query trusts the header, while
  // the read reports only the bytes it copied.
  ASSERT_TRUE(WriteMachineFile(Machine, kFacp, FadtWithLength(0xB2, 300, 276)));
  Bytes buffer(300, 0);
  EXPECT_EQ(ReadAcpiTable(kAcpiSignatureFacp, nullptr, 0), 300u);
  EXPECT_EQ(ReadAcpiTable(kAcpiSignatureFacp, buffer.data(), 300), 276u);
}

TEST_F(AcpiTableTest, EveryReadIsLoggedAtLevelFour) {
  FILE* log = MakeTempFile();
  ASSERT_NE(log, nullptr);
  ASSERT_TRUE(SetLogFile(log));
  // Mask 4 turns level 4 on. The logger is pointed back at stderr before the fclose below, so it
  // never writes to a closed stream.
  SetLogMask(4);
  (void)ReadAcpiTable(kAcpiSignatureDsdt, nullptr, 0);
  (void)ReadAcpiTable(AcpiSignature("UEFI"), nullptr, 0);
  SetLogMask(1);
  (void)ReadAcpiTable(kAcpiSignatureDsdt, nullptr, 0);  // level 4 off: not logged
  ASSERT_TRUE(SetLogFile(stderr));

  rewind(log);
  char text[512] = {};
  // One byte is kept free so that text stays zero-terminated for the failure message.
  const size_t got = fread(text, 1, sizeof text - 1, log);
  fclose(log);
  const std::string expected = std::to_string(ReadBytes(kDsdt).size());
  EXPECT_TRUE(MatchesPattern(std::string(text, got),
                             "\\[AcpiTableReader\\([0-9]+\\)\\] /sys/firmware/acpi/tables/DSDT \\(" + expected +
                                 " bytes\\) opened Success\n"
                                 "\\[AcpiTableReader\\([0-9]+\\)\\] /sys/firmware/acpi/tables/UEFI \\(0 bytes\\) "
                                 "opened Failed\n"))
      << text;
}

struct PortCase {
  const char* Name;
  Bytes Fadt;  // empty: no FADT
  u16 Port;
};

TEST_F(AcpiTableTest, SmiCommandPortComesFromTheFadtOrDefaultsTo0xB2) {
  // The field is the FADT's SMI_CMD at offset 48, 4 bytes wide. A length of 52 (48 + 4) just
  // covers it, while 50 or 40 does not. 0x123400B3 keeps only its low half, 0x00B3, and 0x10000
  // leaves a low half of 0, so it falls back to 0xB2.
  const PortCase cases[] = {
      {"port declared", BuildFadt(0xB2), 0xB2},
      {"other port", BuildFadt(0x00B0), 0xB0},
      {"only the low 16 bits count", BuildFadt(0x123400B3), 0xB3},
      // Port 0 is no SMI command port: SMIs never go to it.
      {"no port declared", BuildFadt(0), 0xB2},
      {"low 16 bits zero", BuildFadt(0x10000), 0xB2},
      {"no FADT", {}, 0xB2},
      {"FADT too short for the field", FadtWithLength(0x66, 50, 50), 0xB2},
      {"FADT ends right after the field", FadtWithLength(0x66, 52, 52), 0x66},
      {"length claims less than the field", FadtWithLength(0x66, 40, 276), 0xB2},
      // A FADT longer than the cache still declares its port in its first bytes.
      {"FADT longer than the cache", FadtWithLength(0x66, 800, 800), 0x66},
      {"huge length", FadtWithLength(0x66, 0xFFFFFFFF, 276), 0x66},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Without this reset the port cached by the previous case would be served.
    ResetAcpiTableCache();
    unlink(HostPath(kFacp).c_str());
    if (!c.Fadt.empty()) {
      ASSERT_TRUE(WriteMachineFile(Machine, kFacp, c.Fadt));
    }
    u16 port = 0;
    EXPECT_EQ(GetSmiCommandPort(&port), KIV_SUCCESS);
    EXPECT_EQ(port, c.Port);
  }
}

TEST_F(AcpiTableTest, FadtIsReadOnceForAnyNumberOfCalls) {
  u16 port = 0;
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(GetSmiCommandPort(&port), KIV_SUCCESS);
    EXPECT_EQ(port, 0xB2);
  }
  // A FADT changed after the first read is not seen: the cache serves.
  ASSERT_TRUE(WriteMachineFile(Machine, kFacp, BuildFadt(0x66)));
  EXPECT_EQ(GetSmiCommandPort(&port), KIV_SUCCESS);
  EXPECT_EQ(port, 0xB2);
  // Four calls opened the file only once.
  EXPECT_EQ(TraceOf("open r /sys/firmware/acpi/tables/FACP").size(), 1u);
}

TEST_F(AcpiTableTest, MissingFadtIsLookedForOnEveryCall) {
  unlink(HostPath(kFacp).c_str());
  u16 port = 0;
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(GetSmiCommandPort(&port), KIV_SUCCESS);
    EXPECT_EQ(port, 0xB2);
  }
  // A missing FADT is not cached: each of the three calls opens the file again, and the call after
  // the file appears finds its port.
  EXPECT_EQ(TraceOf("open r /sys/firmware/acpi/tables/FACP").size(), 3u);
  ASSERT_TRUE(WriteMachineFile(Machine, kFacp, BuildFadt(0x66)));
  EXPECT_EQ(GetSmiCommandPort(&port), KIV_SUCCESS);
  EXPECT_EQ(port, 0x66);
}

}  // namespace
