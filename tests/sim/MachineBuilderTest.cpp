// The tables of a built machine are well-formed ACPI tables.
#include <gtest/gtest.h>

#include <numeric>

#include "MachineBuilder.h"

namespace {

uint32_t Le32(const Bytes& bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 | static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

TEST(MachineBuilder, TablesCarryTheirSignatureLengthAndChecksum) {
  const struct {
    const char* Signature;
    Bytes Table;
    uint8_t Revision;
  } cases[] = {{"FACP", BuildFadt(0xB2), 6}, {"DSDT", BuildDsdt(), 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Signature);
    ASSERT_GE(c.Table.size(), 36u);
    EXPECT_EQ(std::string(c.Table.begin(), c.Table.begin() + 4), c.Signature);
    EXPECT_EQ(Le32(c.Table, 4), c.Table.size());
    EXPECT_EQ(c.Table[8], c.Revision);
    EXPECT_EQ(std::accumulate(c.Table.begin(), c.Table.end(), 0u) & 0xFF, 0u);
  }
  const Bytes fadt = BuildFadt(0x1234);
  EXPECT_EQ(fadt.size(), 276u);
  EXPECT_EQ(Le32(fadt, 48), 0x1234u);
}

TEST(MachineBuilder, VariableFileNamesUseLowerCaseGuids) {
  EXPECT_EQ(EfiVariableFileName("SecureBoot", kGlobalVariableGuid),
            "SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c");
  EXPECT_EQ(EfivarfsContent(0x06, {0x01}), (Bytes{0x06, 0, 0, 0, 0x01}));
}

}  // namespace
