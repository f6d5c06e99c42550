// The image security driver on any well-formed device path (the firmware
// hands it paths whose nodes hold their lengths; what the nodes say is
// anyone's): the origin classifier's node handlers, the deferred queue
// through the Security2 and Deferred Image Load protocols, and the
// measurement's cut of the path at each hard-drive node, on a platform with
// a disk, a trusted volume and a measure service. Nothing is read outside
// the path or the image, the queue holds at most one row per path, and the
// driver's close leaves only the table it published.
//
// The input: a flags byte (bit 0: after EndOfDxe), a node count, each node
// {type, subtype, u8 payload size, payload}, then the image.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "FakeDxe.h"
#include "FuzzInput.h"
#include "ImageAuthDriver.h"
#include "SignatureBytes.h"

namespace {

constexpr EFI_GUID kTrustedVolume = {0xA, 0, 0, {0}};
constexpr u32 kMaxNodes = 12;

EFI_STATUS EFIAPI MeasurePeImage(UINTN, const void*, UINTN, u64, u16, UINTN, const EFI_DEVICE_PATH_PROTOCOL*) {
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MeasurePartitionTable(EFI_BLOCK_IO_PROTOCOL* blockIo) {
  Check(blockIo != nullptr && blockIo->Media != nullptr);
  return EFI_DEVICE_ERROR;  // every hard-drive node is tried
}
BOOLEAN EFIAPI MeasurePartitions(UINTN) { return 1; }

// The ROM area HOB marking the volume trusted.
std::vector<u8> RomAreaHob() {
  const std::vector<u8> body = RomAreaHobBody({RomArea{kTrustedVolume, 0xFF000000, 0, 0x10000, 1, kRomAreaTrusted}});
  return HobListBuilder().Raw(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<u16>(8 + body.size()), body).Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const u8 flags = input.Byte();
  const u32 nodes = input.Byte() % (kMaxNodes + 1);
  std::vector<u8> path;
  for (u32 index = 0; index < nodes; index++) {
    const u8 type = input.Byte();
    const u8 subType = input.Byte();
    const std::span<const u8> payload = input.Sized8();
    const std::vector<u8> node = DevicePathNode(type, subType, {payload.begin(), payload.end()});
    path.insert(path.end(), node.begin(), node.end());
  }
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  const std::span<const u8> rest = input.Rest();
  const std::vector<u8> image(rest.begin(), rest.end());

  FakeDxe dxe;
  dxe.SetHobList(RomAreaHob());
  // A removable disk (PCI node 0x14) with a partition, and the trusted volume.
  EFI_BLOCK_IO_MEDIA media{1, 1, 1};
  EFI_BLOCK_IO_PROTOCOL disk{0, &media};
  EFI_BLOCK_IO_PROTOCOL partition{0, &media};
  const std::vector<u8> diskNode = DevicePathNode(1, 1, {0, 0x14});
  std::vector<u8> diskPath = DevicePathOf({diskNode});
  std::vector<u8> partitionPath = DevicePathOf({diskNode, DevicePathNode(4, 1, std::vector<u8>(38, 0))});
  std::vector<u8> volumePath = DevicePathOf({DevicePathNode(4, 7, GuidBytes(kTrustedVolume))});
  int volume = 0;
  EFI_HANDLE handle = dxe.Install(nullptr, kDevicePathProtocolGuid, diskPath.data());
  dxe.Install(handle, EFI_BLOCK_IO_PROTOCOL_GUID, &disk);
  handle = dxe.Install(nullptr, kDevicePathProtocolGuid, partitionPath.data());
  dxe.Install(handle, EFI_BLOCK_IO_PROTOCOL_GUID, &partition);
  handle = dxe.Install(nullptr, kDevicePathProtocolGuid, volumePath.data());
  dxe.Install(handle, EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID, &volume);
  TPM_MEASURE_SERVICE_PROTOCOL tpm{MeasurePeImage, nullptr, MeasurePartitionTable};
  dxe.Install(nullptr, kTpmMeasureServiceProtocolGuid, &tpm);
  PCD_PPI pcd{};
  pcd.GetBool = MeasurePartitions;
  dxe.Install(nullptr, EFI_PCD_PROTOCOL_GUID, &pcd);

  ImageAuthDriver driver{};
  Check(StartImageAuthDriver(&driver, dxe.ImageHandle(), dxe.SystemTable(), {nullptr, [](void*) {}}) == EFI_SUCCESS);
  if ((flags & 1) != 0) {
    dxe.SignalGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID);
  }
  const auto* file = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data());
  const void* buffer = image.empty() ? nullptr : image.data();
  for (int load = 0; load < 2; load++) {
    (void)driver.Security2.FileAuthentication(&driver.Security2, file, const_cast<void*>(buffer), image.size(), 0);
  }
  (void)driver.Security.FileAuthenticationState(&driver.Security, 0, file);
  (void)MeasureImageIntoTpm(&driver, 0, file, buffer, image.size(), 0);
  Check(driver.Queue.Count <= 1);
  EFI_DEVICE_PATH_PROTOCOL* queued = nullptr;
  void* queuedImage = nullptr;
  UINTN queuedSize = 0;
  BOOLEAN bootOption = 0;
  if (driver.DeferredImageLoad.GetImageInfo(&driver.DeferredImageLoad, 0, &queued, &queuedImage, &queuedSize,
                                            &bootOption) == EFI_SUCCESS) {
    // The queue keeps the path to its first end node: a node the input made
    // may be one.
    Check(memcmp(queued, path.data(), GetDevicePathSize(file)) == 0);
  }
  CloseImageAuthLibrary(&driver);
  Check(dxe.LivePool() <= 1 && dxe.OpenEvents() == 0 && dxe.Errors().empty());
  return 0;
}
