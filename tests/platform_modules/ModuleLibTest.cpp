// The modules' shared helpers: the HOB walk on broken lists and the PCI
// express addresses at the edges of their fields.
#include <gtest/gtest.h>

#include <vector>

#include "BoardModel.h"
#include "FakePei.h"
#include "ModuleLib.h"

namespace KIV_TEST_FILE {

constexpr EFI_GUID kName = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr EFI_GUID kOtherName = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 5}};

TEST(FindGuidHob, FindsTheFirstOfTheNameAndStopsAtABrokenLength) {
  const std::vector<uint8_t> data = {1, 2, 3};
  {
    FakePei pei;
    pei.AddGuidHob(kOtherName, data);
    EFI_HOB_GUID_TYPE* first = pei.AddGuidHob(kName, data);
    pei.AddGuidHob(kName, data);
    EXPECT_EQ(FindGuidHob(pei.HobList(), kName), first);
    EXPECT_EQ(GuidHobData(first).Size(), 8u) << "the data runs to the rounded length";
  }
  for (int length : {0, 4}) {
    SCOPED_TRACE(length);
    FakePei pei;
    pei.AddRawHob(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<uint16_t>(length));
    pei.AddGuidHob(kName, data);
    EXPECT_EQ(FindGuidHob(pei.HobList(), kName), nullptr);
  }
  {
    // A GUID HOB too short for its name is passed over.
    FakePei pei;
    pei.AddRawHob(EFI_HOB_TYPE_GUID_EXTENSION, 16);
    pei.AddRawHob(0x7, 8);
    EFI_HOB_GUID_TYPE* named = pei.AddGuidHob(kName, data);
    EXPECT_EQ(FindGuidHob(pei.HobList(), kName), named);
  }
}

TEST(PciExpressAddress, FieldsOutsideTheirRangeAreRefused) {
  struct Case {
    uint32_t bus, device, function, reg;
    bool valid;
    uint64_t address;
  };
  const Case cases[] = {
      {0, 31, 0, 2, true, 0xC00F8002}, {1, 0, 0, 0, true, 0xC0100000}, {255, 31, 7, 4095, true, 0xCFFFFFFF},
      {256, 0, 0, 0, false, 0},        {0, 32, 0, 0, false, 0},        {0, 255, 0, 0, false, 0},
      {0, 0, 8, 0, false, 0},          {0, 0, 0, 4096, false, 0},
  };
  for (const Case& test : cases) {
    uint64_t address = 0;
    EXPECT_EQ(PciExpressAddress(test.bus, test.device, test.function, test.reg, &address), test.valid)
        << test.bus << ":" << test.device << "." << test.function << " " << test.reg;
    if (test.valid) {
      EXPECT_EQ(address, test.address);
    }
  }
}

TEST(PciExpressAddress, ADeviceBeyond31NeverReadsAnotherBus) {
  BoardModel board;
  // Device 255 of bus 0 would spill into bus 7, device 31.
  board.AddPciFunction(7, 31, 0, 0x8086, 0x1111);
  EXPECT_EQ(PciRead16(0, 255, 0, 0), 0xFFFF);
  EXPECT_EQ(PciRead16(7, 31, 0, 2), 0x1111);
  EXPECT_EQ(PrivateRegisterRead32(0x80, 0x10000), 0xFFFFFFFFu) << "an offset past the port's window";
}

}  // namespace KIV_TEST_FILE
