// The FMP payload apply driver on any staged image: the "_FVH" scan, the
// volume and file walk, the section forms (raw, compressed through the
// project's decoder, GUID-defined), the FMP capsule's item offsets, the
// payload headers and the NIC device-id check. Whatever the image, nothing
// outside it is read (it is a copy with nothing around it: ASan's), the
// driver frees every pool block it took, the embedded driver's instance is
// removed again and the platform's own instance stays.
//
// The input: a flags byte (bit 0: the platform's instance is of the NIC's
// type, else of another; bit 1: the board flag is 1), then the image.
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "BoardIo.h"
#include "CapsuleImageBuilder.h"
#include "FakeDxe.h"
#include "FmpPayloadApply.h"
#include "FuzzInput.h"
#include "SectionProtocols.h"

namespace {

u8 mBoardFlag = 0;
uint8_t Read8(uint64_t) { return mBoardFlag; }
uint16_t Read16(uint64_t) { return 0xFFFF; }
uint32_t Read32(uint64_t) { return 0xFFFFFFFF; }
void Write8(uint64_t, uint8_t) {}
uint8_t In8(uint16_t) { return 0xFF; }
void Out8(uint16_t, uint8_t) {}
void Cpuid(uint32_t, uint32_t registers[4]) { std::memset(registers, 0, 16); }
constexpr BOARD_IO kBoard = {Read8, Read16, Read32, Write8, In8, Out8, Cpuid};

struct Instance {
  EFI_FIRMWARE_MANAGEMENT_PROTOCOL Protocol;
  EFI_GUID Type;
};
Instance mPlatformInstance{};
Instance mEmbeddedInstance{};

EFI_STATUS EFIAPI GetImageInfo(EFI_FIRMWARE_MANAGEMENT_PROTOCOL* self, UINTN* size, EFI_FIRMWARE_IMAGE_DESCRIPTOR* info,
                               uint32_t* descriptorVersion, uint8_t* count, UINTN* descriptorSize, uint32_t*,
                               CHAR16**) {
  if (*size < sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR)) {
    *size = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
    return EFI_BUFFER_TOO_SMALL;
  }
  *info = {};
  info->ImageTypeId = reinterpret_cast<Instance*>(self)->Type;
  info->HardwareInstance = 1;
  *descriptorVersion = EFI_FIRMWARE_IMAGE_DESCRIPTOR_VERSION;
  *count = 1;
  *descriptorSize = sizeof(EFI_FIRMWARE_IMAGE_DESCRIPTOR);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetImage(EFI_FIRMWARE_MANAGEMENT_PROTOCOL*, uint8_t, const void* image, UINTN size,
                           const void* vendorCode, EFI_FIRMWARE_MANAGEMENT_UPDATE_IMAGE_PROGRESS progress, CHAR16**) {
  // Touch what was handed over: a span outside the driver's copy is ASan's.
  volatile u8 sum = 0;
  for (UINTN index = 0; index < size; index++) {
    sum = static_cast<u8>(sum + static_cast<const u8*>(image)[index]);
  }
  if (vendorCode != nullptr) {
    sum = static_cast<u8>(sum + *static_cast<const u8*>(vendorCode));
  }
  return progress(100);
}

EFI_STATUS EFIAPI EmbeddedEntry(EFI_HANDLE, EFI_SYSTEM_TABLE* systemTable) {
  EFI_HANDLE handle = nullptr;
  return systemTable->BootServices->InstallProtocolInterface(&handle, &kEfiFirmwareManagementProtocolGuid,
                                                             EFI_NATIVE_INTERFACE, &mEmbeddedInstance.Protocol);
}

// The platform's decompressor, refusing outputs far beyond what an image of
// a few KiB can hold: the fake's pool fills every block it hands out.
EFI_STATUS EFIAPI BoundedGetInfo(EFI_DECOMPRESS_PROTOCOL* self, void* source, uint32_t sourceSize,
                                 uint32_t* destinationSize, uint32_t* scratchSize) {
  EFI_STATUS status = ProjectDecompressProtocol()->GetInfo(self, source, sourceSize, destinationSize, scratchSize);
  return !EfiError(status) && *destinationSize > 0x100000 ? EFI_OUT_OF_RESOURCES : status;
}
EFI_DECOMPRESS_PROTOCOL mDecompress = {BoundedGetInfo, nullptr};

bool Map(u64 address, u64 length, ByteReader* view) { return FmpApplyIdentityMap(address, length, view); }

}  // namespace

const BOARD_IO* BoardIo() { return &kBoard; }

// A GUID-defined section names the protocol that unpacks it, and the
// firmware trusts a protocol GUID to name its interface's kind: a section
// naming another kind of protocol is a hazard of that design, not of the
// walk. Inputs that hold the GUID of a protocol the fake has of another
// kind are left out.
bool NamesAnotherProtocol(std::span<const u8> bytes) {
  for (const EFI_GUID& guid : {kEfiFirmwareManagementProtocolGuid, kEfiDecompressProtocolGuid, gCapsuleHookProtocolGuid,
                               kFakeLoadedImageProtocolGuid}) {
    const u8* name = reinterpret_cast<const u8*>(&guid);
    if (std::search(bytes.begin(), bytes.end(), name, name + sizeof(EFI_GUID)) != bytes.end()) {
      return true;
    }
  }
  return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (NamesAnotherProtocol({data, size})) {
    return 0;
  }
  FuzzInput input(data, size);
  u8 flags = input.Byte();
  std::span<const u8> rest = input.Rest();
  std::vector<u8> image(rest.begin(), rest.end());
  mBoardFlag = (flags >> 1) & 1;

  FakeDxe dxe;
  FmpPayloadApplyReset();
  mDecompress.Decompress = ProjectDecompressProtocol()->Decompress;
  dxe.Install(nullptr, kEfiDecompressProtocolGuid, &mDecompress);
  FakeExtraction extraction = MakeFakeExtraction(dxe.BootServices());
  dxe.Install(nullptr, kTestSectionGuid, &extraction.Protocol);
  mPlatformInstance = {{GetImageInfo, nullptr, SetImage, nullptr, nullptr, nullptr},
                       (flags & 1) != 0 ? gNicFmpImageTypeGuid : kTestSectionGuid};
  mEmbeddedInstance = {{GetImageInfo, nullptr, SetImage, nullptr, nullptr, nullptr}, gFirmwareClassGuid6};
  dxe.Install(nullptr, kEfiFirmwareManagementProtocolGuid, &mPlatformInstance.Protocol);
  dxe.RegisterImage({'D', 'R', 'V', '1'}, EmbeddedEntry);
  dxe.SetHobList(FlashUpdateHobList(BOOT_ON_FLASH_UPDATE, image.data(), static_cast<u32>(image.size())));

  FmpApplyPlatform platform{dxe.SystemTable(), Map, nullptr};
  Check(HookCapsuleDispatch(dxe.ImageHandle(), &platform) == EFI_SUCCESS);
  std::vector<EFI_HANDLE> hooks = dxe.HandlesWith(gCapsuleHookProtocolGuid);
  Check(hooks.size() == 1);
  auto* hook = static_cast<CAPSULE_HOOK_PROTOCOL*>(dxe.Interface(hooks[0], gCapsuleHookProtocolGuid));
  Check(hook->Hook(hook, 0) == EFI_SUCCESS);

  Check(dxe.LivePool() == 0);
  Check(dxe.Errors().empty());
  std::vector<EFI_HANDLE> left = dxe.HandlesWith(kEfiFirmwareManagementProtocolGuid);
  Check(left.size() == 1 && dxe.Interface(left[0], kEfiFirmwareManagementProtocolGuid) == &mPlatformInstance.Protocol);
  return 0;
}
