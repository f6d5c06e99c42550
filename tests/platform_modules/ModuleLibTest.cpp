// The modules' shared helpers: the HOB walk on broken lists (a zero length,
// a HOB running past the end) and the PCI express addresses at the edges of
// their fields, and the DXE protocol notification's event.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "BoardModel.h"
#include "DxeServices.h"
#include "FakeDxe.h"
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

TEST(FindGuidHob, AHobRunningPastTheEndOfTheListIsNotTaken) {
  // The hand-off HOB, one GUID HOB of the name whose length says more than
  // lies before the end-of-list HOB, the end-of-list HOB, and room behind.
  for (uint16_t length : {uint16_t{32}, uint16_t{40}, uint16_t{48}}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> list(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + 32 + 8 + 64, 0);
    EFI_HOB_HANDOFF_INFO_TABLE handoff{};
    handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(handoff), 0};
    uint8_t* const hob = list.data() + sizeof(handoff);
    uint8_t* const end = hob + 32;
    handoff.EfiEndOfHobList = reinterpret_cast<uintptr_t>(end);
    memcpy(list.data(), &handoff, sizeof(handoff));
    const EFI_HOB_GENERIC_HEADER header = {EFI_HOB_TYPE_GUID_EXTENSION, length, 0};
    memcpy(hob, &header, sizeof(header));
    memcpy(hob + sizeof(header), &kName, sizeof(kName));
    const EFI_HOB_GENERIC_HEADER last = {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
    memcpy(end, &last, sizeof(last));
    const EFI_HOB_GUID_TYPE* found = FindGuidHob(static_cast<const void*>(list.data()), kName);
    if (length == 32) {
      EXPECT_EQ(found, reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob));
    } else {
      EXPECT_EQ(found, nullptr);
    }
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

int gNotifyRuns = 0;
extern "C" void EFIAPI CountNotifyRun(EFI_EVENT, void*) { gNotifyRuns++; }

TEST(CreateProtocolNotifyEvent, RunsOnInstallationAndClosesItsEventWhenRegistrationFails) {
  for (bool signalNow : {false, true}) {
    SCOPED_TRACE(signalNow);
    FakeDxe dxe;
    gNotifyRuns = 0;
    void* registration = nullptr;
    EFI_EVENT event = nullptr;
    ASSERT_EQ(
        CreateProtocolNotifyEvent(dxe.BootServices(), kName, CountNotifyRun, nullptr, signalNow, &registration, &event),
        EFI_SUCCESS);
    EXPECT_NE(event, nullptr);
    EXPECT_EQ(gNotifyRuns, signalNow ? 1 : 0) << "signalled at once only when asked";
    dxe.Install(nullptr, kName, nullptr);
    EXPECT_EQ(gNotifyRuns, signalNow ? 2 : 1);
    EXPECT_EQ(dxe.OpenEvents(), 1u);
  }
  // A refused registration leaves no event behind and no notify run.
  FakeDxe dxe;
  gNotifyRuns = 0;
  EFI_EVENT event = &dxe;
  EXPECT_EQ(CreateProtocolNotifyEvent(dxe.BootServices(), kName, CountNotifyRun, nullptr, true, nullptr, &event),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(event, nullptr);
  EXPECT_EQ(dxe.OpenEvents(), 0u);
  EXPECT_EQ(gNotifyRuns, 0);
}

}  // namespace KIV_TEST_FILE
