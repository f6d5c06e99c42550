// UEFI variables read through the runtime services: the first read offers
// 1024 bytes, a larger variable is read again with the size the firmware
// answered, and every block that is not handed out goes back to the pool.
#include "FakeUefiFirmware.h"

namespace KIV_TEST_FILE {

using FakeUefi::Bytes;
using FakeUefi::Firmware;

constexpr EFI_GUID kVendor = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};

Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; i++) {
    bytes[i] = static_cast<u8>(i * 7 + 3);
  }
  return bytes;
}

TEST(UefiVariables, EverySizeIsReadWholeWithTheSizeTheFirmwareReports) {
  const struct {
    size_t Size;
    std::vector<UINTN> Offered;  // the sizes the reads offered, in order
  } cases[] = {
      {0, {1024}}, {1, {1024}}, {1023, {1024}}, {1024, {1024}}, {1025, {1024, 1025}}, {70000, {1024, 70000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Size);
    Firmware firmware;
    firmware.VariableGuid = kVendor;
    firmware.Variables[u"Setup"] = Pattern(c.Size);
    u8* data = nullptr;
    u32 size = 0xFFFFFFFF;
    ASSERT_EQ(Uefi::ReadEfiVariable("Setup", &kVendor, &data, &size), KIV_SUCCESS);
    EXPECT_EQ(size, c.Size);
    EXPECT_EQ(Bytes(data, data + size), Pattern(c.Size));
    EXPECT_EQ(firmware.VariableSizesOffered, c.Offered);
    EXPECT_EQ(firmware.PoolBlocks.size(), 1u);  // the block handed out, nothing else
    EXPECT_TRUE(firmware.PoolBlocks.count(data));
    Uefi::MemFree(data);
  }
}

TEST(UefiVariables, FailuresHandNothingOutAndKeepNothing) {
  const struct {
    const char* Name;
    const char* Variable;
    size_t Size;
    int FailPoolAfter;
    KivStatus Expected;
    size_t Reads;
  } cases[] = {
      {"missing", "Other", 10, -1, KIV_ERR_UNDEFINED, 1},
      {"no block for the first read", "Setup", 10, 0, KIV_ERR_OUT_OF_MEMORY, 0},
      {"no block for the second read", "Setup", 2000, 1, KIV_ERR_OUT_OF_MEMORY, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Firmware firmware;
    firmware.VariableGuid = kVendor;
    firmware.Variables[u"Setup"] = Pattern(c.Size);
    firmware.FailPoolAfter = c.FailPoolAfter;
    u8* data = nullptr;
    u32 size = 77;
    EXPECT_EQ(Uefi::ReadEfiVariable(c.Variable, &kVendor, &data, &size), c.Expected);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(firmware.VariableSizesOffered.size(), c.Reads);
    EXPECT_TRUE(firmware.PoolBlocks.empty());
  }
}

TEST(UefiVariables, TheWholeGuidMustMatch) {
  Firmware firmware;
  firmware.VariableGuid = kVendor;
  firmware.Variables[u"Setup"] = Pattern(4);
  EFI_GUID other = kVendor;
  other.Data4[7] ^= 0x80;
  u8* data = nullptr;
  u32 size = 0;
  EXPECT_EQ(Uefi::ReadEfiVariable("Setup", &other, &data, &size), KIV_ERR_UNDEFINED);
  EXPECT_TRUE(firmware.PoolBlocks.empty());
}

// A variable that grows between the two reads is not chased further.
EFI_STATUS EFIAPI GrowingVariable(const CHAR16*, const EFI_GUID*, uint32_t*, UINTN* dataSize, void*) {
  FakeUefi::gFirmware->VariableSizesOffered.push_back(*dataSize);
  *dataSize += 10;
  return EFI_BUFFER_TOO_SMALL;
}

// A firmware that calls 1024 bytes too small but answers no larger size.
EFI_STATUS EFIAPI InconsistentVariable(const CHAR16*, const EFI_GUID*, uint32_t*, UINTN* dataSize, void*) {
  FakeUefi::gFirmware->VariableSizesOffered.push_back(*dataSize);
  return EFI_BUFFER_TOO_SMALL;
}

TEST(UefiVariables, ASecondTooSmallAnswerEndsTheRead) {
  const struct {
    const char* Name;
    decltype(EFI_RUNTIME_SERVICES::GetVariable) Service;
    std::vector<UINTN> Offered;
  } cases[] = {
      {"grows again", GrowingVariable, {1024, 1034}},
      {"answers no larger size", InconsistentVariable, {1024}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Firmware firmware;
    firmware.Runtime.GetVariable = c.Service;
    u8* data = nullptr;
    u32 size = 0;
    EXPECT_EQ(Uefi::ReadEfiVariable("Setup", &kVendor, &data, &size), KIV_ERR_UNDEFINED);
    EXPECT_EQ(firmware.VariableSizesOffered, c.Offered);
    EXPECT_TRUE(firmware.PoolBlocks.empty());
  }
}

TEST(UefiVariables, NamesAreWidenedByteByByteUpTo63Characters) {
  Firmware firmware;
  firmware.VariableGuid = kVendor;
  const std::string longest(63, 'A');
  firmware.Variables[std::u16string(63, u'A')] = Pattern(3);
  u8* data = nullptr;
  u32 size = 0;
  ASSERT_EQ(Uefi::ReadEfiVariable(longest.c_str(), &kVendor, &data, &size), KIV_SUCCESS);
  Uefi::MemFree(data);

  // One character more is refused before the firmware is asked: a name cut
  // to 63 characters would read another variable.
  const std::string tooLong(64, 'A');
  firmware.VariableNamesAsked.clear();
  EXPECT_EQ(Uefi::ReadEfiVariable(tooLong.c_str(), &kVendor, &data, &size), KIV_ERR_UNDEFINED);
  EXPECT_TRUE(firmware.VariableNamesAsked.empty());

  // Bytes above 0x7F are taken as signed.
  EXPECT_EQ(Uefi::ReadEfiVariable("x\xE9", &kVendor, &data, &size), KIV_ERR_UNDEFINED);
  ASSERT_EQ(firmware.VariableNamesAsked.size(), 1u);
  EXPECT_EQ(firmware.VariableNamesAsked[0], (std::u16string{u'x', static_cast<char16_t>(0xFFE9)}));
}

}  // namespace
