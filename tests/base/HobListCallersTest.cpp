// Every firmware package that looks through the HOB list does it with the
// one walk of the shared base, so each keeps to the list's end as the
// hand-off HOB names it: the HOB each looks for is found when it lies whole
// in the list, and not when its length runs past that end (into the
// end-of-list HOB) or when a HOB of length zero comes first.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "CapsuleImageBuilder.h"
#include "CapsulePolicy.h"
#include "DxeServices.h"
#include "FakeDxe.h"
#include "FakePei.h"
#include "ImageAuthDriver.h"
#include "ModuleLib.h"
#include "NicFmpBench.h"

namespace KIV_TEST_FILE {

constexpr EFI_GUID kName = {0x5A5A0001, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

enum class Shape { kWhole, kRunsPastTheEnd, kAfterAZeroLength };

std::vector<u8> GuidHobBody(const EFI_GUID& name, size_t dataSize) {
  const u8* bytes = reinterpret_cast<const u8*>(&name);
  std::vector<u8> body(bytes, bytes + sizeof(name));
  body.resize(sizeof(name) + dataSize, 0);
  return body;
}

// The hand-off HOB, the one HOB (of its true length, or 8 more: as far as
// the end-of-list HOB's end), the end-of-list HOB.
std::vector<u8> ListWith(u16 type, const std::vector<u8>& body, Shape shape) {
  HobListBuilder builder;
  if (shape == Shape::kAfterAZeroLength) {
    builder.Raw(EFI_HOB_TYPE_GUID_EXTENSION, 0);
  }
  const size_t length = sizeof(EFI_HOB_GENERIC_HEADER) + body.size() + (shape == Shape::kRunsPastTheEnd ? 8 : 0);
  return builder.Raw(type, static_cast<u16>(length), body).Finish();
}

bool ModulesFindInDxe(Shape shape) {
  FakeDxe dxe;
  dxe.SetHobList(ListWith(EFI_HOB_TYPE_GUID_EXTENSION, GuidHobBody(kName, 8), shape));
  return FindGuidHob(DxeHobList(dxe.SystemTable()), kName) != nullptr;
}

bool ModulesFindInPei(Shape shape) {
  FakePei pei;
  if (shape == Shape::kAfterAZeroLength) {
    pei.AddRawHob(EFI_HOB_TYPE_GUID_EXTENSION, 0);
  }
  EFI_HOB_GUID_TYPE* hob = pei.AddGuidHob(kName, std::vector<u8>(8, 0));
  if (shape == Shape::kRunsPastTheEnd) {
    hob->Header.HobLength += 8;
  }
  return FindGuidHob(pei.HobList(), kName) != nullptr;
}

// The image security driver takes the ROM area table from its GUID HOB and
// publishes the copy as a configuration table.
bool ImageAuthFindsTheRomAreaHob(Shape shape) {
  FakeDxe dxe;
  dxe.SetHobList(ListWith(EFI_HOB_TYPE_GUID_EXTENSION, GuidHobBody(kRomAreaTableGuid, 64), shape));
  ImageAuthDriver driver{};
  EXPECT_EQ(InitImageAuthLibrary(&driver, dxe.SystemTable(), {nullptr, [](void*) {}}), EFI_SUCCESS);
  const bool found = GetSystemConfigurationTable(dxe.SystemTable(), kRomAreaTableGuid) != nullptr;
  CloseImageAuthLibrary(&driver);
  return found;
}

bool NicFindsThePendingCapsule(Shape shape) {
  const std::vector<u8> capsule = FmpCapsule({}, {FmpPayloadItem({.Type = NicFmpGuid})});
  EFI_HOB_UEFI_CAPSULE hob{};
  hob.BaseAddress = reinterpret_cast<uintptr_t>(capsule.data());
  hob.Length = capsule.size();
  const u8* bytes = reinterpret_cast<const u8*>(&hob);
  NicFmpBench bench;
  bench.Dxe.SetHobList(ListWith(EFI_HOB_TYPE_UEFI_CAPSULE,
                                std::vector<u8>(bytes + sizeof(EFI_HOB_GENERIC_HEADER), bytes + sizeof(hob)), shape));
  return IsFmpCapsulePending(gFmpFirmware.Memory);
}

TEST(HobListCallers, EachKeepsToTheEndTheHandOffHobNames) {
  struct Caller {
    const char* Name;
    bool (*Finds)(Shape shape);
  };
  const Caller callers[] = {
      {"platform modules, DXE list", ModulesFindInDxe},
      {"platform modules, PEI list", ModulesFindInPei},
      {"image security driver, ROM area HOB", ImageAuthFindsTheRomAreaHob},
      {"NIC driver, capsule HOB", NicFindsThePendingCapsule},
  };
  for (const Caller& caller : callers) {
    SCOPED_TRACE(caller.Name);
    EXPECT_TRUE(caller.Finds(Shape::kWhole));
    EXPECT_FALSE(caller.Finds(Shape::kRunsPastTheEnd));
    EXPECT_FALSE(caller.Finds(Shape::kAfterAZeroLength));
  }
}

}  // namespace KIV_TEST_FILE
