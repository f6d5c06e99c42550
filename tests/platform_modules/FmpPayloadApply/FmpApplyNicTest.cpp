// The flash-update boot on the host, end to end: the staged image carries
// a capsule whose embedded driver is the NIC driver (bound through the
// fake's LoadImage registry to the driver's own start) and a NIC payload
// signed with the NIC tests' PKI; the hook updates the controller model to
// the new firmware and removes the NIC driver's instance again.
#include <gtest/gtest.h>

#include <vector>

#include "CapsuleImageBuilder.h"
#include "SectionProtocols.h"
#include "FmpPayloadApply.h"
#include "FmpTestPki.h"
#include "NicFmpBench.h"
#include "NicFmpDriver.h"

namespace KIV_TEST_FILE {

FmpFrameworkConfig gConfig{};

EFI_STATUS EFIAPI NicDriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE* systemTable) {
  FmpFramework* framework = nullptr;
  return NicFmpDriverStart(systemTable, &gConfig, OpenSslVerifier(), &framework);
}

bool Map(u64 address, u64 length, ByteReader* view) { return FmpApplyIdentityMap(address, length, view); }

TEST(FmpPayloadApplyNic, AStagedCapsuleUpdatesTheController) {
  NicFmpBench bench;
  FmpPayloadApplyReset();
  std::vector<u8> anchor = TestPki().RootAnchor;
  gConfig = NicFmpConfiguration(anchor.data(), anchor.size());
  const std::vector<u8> driver = {'N', 'i', 'c', 'F', 'm', 'p', 'D', 'x', 'e'};
  bench.Dxe.RegisterImage(driver, NicDriverEntry);
  std::vector<u8> signedImage = AuthenticatedImage(FmpPayload(BenchImage(), 2, 1), 7);
  std::vector<u8> capsule =
      FmpCapsule({driver}, {FmpPayloadItem({.Type = gNicFmpImageTypeGuid, .Index = 1, .Image = signedImage})});
  std::vector<u8> volume = CapsuleVolumeOf(capsule);
  std::vector<u8> image(volume.size() + 0x1000, 0xFF);
  std::copy(volume.begin(), volume.end(), image.begin() + 0x800);
  bench.Dxe.SetHobList(FlashUpdateHobList(BOOT_ON_FLASH_UPDATE, image.data(), static_cast<u32>(image.size())));

  FmpApplyPlatform platform{bench.Dxe.SystemTable(), Map, nullptr};
  ASSERT_EQ(HookCapsuleDispatch(bench.Dxe.ImageHandle(), &platform), EFI_SUCCESS);
  std::vector<EFI_HANDLE> hooks = bench.Dxe.HandlesWith(gCapsuleHookProtocolGuid);
  ASSERT_EQ(hooks.size(), 1u);
  auto* hook = static_cast<CAPSULE_HOOK_PROTOCOL*>(bench.Dxe.Interface(hooks[0], gCapsuleHookProtocolGuid));
  EXPECT_EQ(hook->Hook(hook, 0), EFI_SUCCESS);

  ASSERT_EQ(bench.Dxe.Loads().size(), 1u);
  EXPECT_EQ(bench.Dxe.Loads()[0]->StartStatus, EFI_SUCCESS);
  EXPECT_EQ(FmpApplyFlashedDeviceId(), kBenchDeviceId);
  EXPECT_TRUE(bench.Dxe.HandlesWith(kEfiFirmwareManagementProtocolGuid).empty());
  bench.Model->PowerCycle();
  EXPECT_EQ(bench.Model->PowerUp().Why, "");
  EXPECT_EQ(bench.Model->Shadow(5), kBenchImageVersion);
  EXPECT_TRUE(bench.Dxe.Errors().empty());
}

}  // namespace KIV_TEST_FILE
