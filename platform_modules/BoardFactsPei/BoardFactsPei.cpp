// BoardFactsPei: the board-description HOB with the board's detection
// results, completed with the board PCDs at the end of PEI.
#include "BoardFactsPei.h"

#include <string.h>

#include <array>

#include "BoardIo.h"
#include "ModuleLib.h"
#include "PlatformGuids.h"
#include "WatchdogHw.h"

namespace {

// One terminating notify descriptor: registering it at 409 makes CopyBoardPcdsToHob run once the
// end-of-PEI signal PPI is installed, after BuildBoardFactsHob has filled the HOB.
constexpr EFI_PEI_NOTIFY_DESCRIPTOR mEndOfPeiNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiEndOfPeiSignalPpiGuid,
    CopyBoardPcdsToHob};

// The GPIO communities of the board's chipsets: four groups per private-
// register port, each group's pad registers 0x400 apart.
template <size_t kCount>
constexpr std::array<GpioGroupInfo, kCount> MakeGpioGroups(u8 firstPort) {
  std::array<GpioGroupInfo, kCount> groups{};
  // Group i goes to port firstPort - i/4 and pad-register base 0x700 + (i%4)*0x400; for example,
  // index 5 from port 0x6E gives port 0x6D and base 0xB00.
  for (size_t index = 0; index < kCount; index++) {
    groups[index].PortId = static_cast<u8>(firstPort - index / 4);
    groups[index].PadConfigOffset = static_cast<u16>(0x700 + (index % 4) * 0x400);
  }
  return groups;
}
// Series 2, 3, 5 and 6 use 18 groups on ports 0x6E down to 0x6A; every other series uses 19 groups
// on ports 0xAF down to 0xAB.
constexpr auto kGpioGroupsSeries2356 = MakeGpioGroups<18>(0x6E);
constexpr auto kGpioGroupsOther = MakeGpioGroups<19>(0xAF);

// The detection pads per series (group in bits 16-20, pad in bits 0-8).
constexpr u32 kDetectionPadSeries2356 = 0x090C0002;
constexpr u32 kDetectionPadSeries1or4 = 0x080E0004;
constexpr u32 kPadBit11 = 0x800;

// Worked example: 0x090C0002 gives group 12 and pad 2, so the pad lies on port 0x6E - 3 = 0x6B
// with base 0x700.
u32 PadGroup(u32 pad) { return (pad >> 16) & 0x1F; }
u32 PadNumber(u32 pad) { return pad & 0x1FF; }

}  // namespace

bool IsLskSeries1or4() {
  const u8 series = GetLskSeries();
  return series == 1 || series == 4;
}

bool IsLskSeries2356() {
  const u8 series = GetLskSeries();
  return series == 2 || series == 3 || series == 5 || series == 6;
}

const GpioGroupInfo* GetGpioGroupTable(u32* count) {
  if (IsLskSeries2356()) {
    *count = kGpioGroupsSeries2356.size();
    return kGpioGroupsSeries2356.data();
  }
  *count = kGpioGroupsOther.size();
  return kGpioGroupsOther.data();
}

// Each pad takes 16 bytes and the dword at +8 is read, so pad 2 of group 12 gives 0x700 + 32 + 8 =
// 0x728. A group past the table gives offset 0.
u32 GetPadConfigOffset(u32 pad) {
  u32 count = 0;
  const GpioGroupInfo* groups = GetGpioGroupTable(&count);
  return PadGroup(pad) < count ? groups[PadGroup(pad)].PadConfigOffset + 16 * PadNumber(pad) + 8 : 0;
}

u32 ReadPadRegister(const GpioGroupInfo& group, u32 offset) { return PrivateRegisterRead32(group.PortId, offset); }

u32 ReadGpioPad(u32 pad) {
  u32 count = 0;
  const GpioGroupInfo* groups = GetGpioGroupTable(&count);
  // A pad of a group the chipset does not have reads as unclaimed space.
  if (PadGroup(pad) >= count) {
    return 0xFFFFFFFF;
  }
  return ReadPadRegister(groups[PadGroup(pad)], GetPadConfigOffset(pad));
}

// A blob shorter than the minimum is left as it is. Otherwise five bytes are set to 1 and byte 426
// is cleared, and the two detection bytes are then derived from hardware.
void FillBoardDetectionFields(std::span<u8> data) {
  if (data.size() < kBoardFactsMinimumSize) {
    return;
  }
  for (u32 offset : {408u, 422u, 423u, 424u, 431u}) {
    data[offset] = 1;
  }
  data[426] = 0;
  // If PCI 0:20.3 answers with something other than all-ones, the device counts as present and no
  // pad is read.
  if (PciRead16(0, 20, 3, 0) != 0xFFFF) {
    data[kBoardFactsDevicePresent] = 1;
  } else {
    // A series outside 1 to 6 reads pad 0 of group 0. That group exists in both tables, so it
    // yields a real register rather than the 0xFFFFFFFF of a missing group.
    const u32 pad = IsLskSeries2356() ? kDetectionPadSeries2356 : IsLskSeries1or4() ? kDetectionPadSeries1or4 : 0;
    // A set bit 11 on the detection pad means absent; an unclaimed read of all-ones therefore also
    // means absent.
    data[kBoardFactsDevicePresent] = (ReadGpioPad(pad) & kPadBit11) != 0 ? 0 : 1;
  }
  data[kBoardFactsBoardFlag] = BoardIo()->MmioRead8(kBoardFlag) == 1 ? 1 : 0;
}

// The data pointer aims into the volume's raw section and is not a copy. Only the volume that
// holds the calling module's own file is searched.
EFI_STATUS GetFvFileRawData(const EFI_PEI_SERVICES** peiServices, EFI_PEI_FILE_HANDLE fileHandle,
                            const EFI_GUID& fileName, const u8** data, u32* size) {
  auto* volumes =
      static_cast<const EFI_PEI_FIRMWARE_VOLUME_PPI*>(LocatePpiOrNull(peiServices, gEfiFirmwareFileSystem2Guid));
  if (volumes == nullptr) {
    return EFI_NOT_FOUND;
  }
  // The module's own volume is the one its file lies in.
  EFI_PEI_FV_HANDLE volume = nullptr;
  const auto handleAddress = reinterpret_cast<uintptr_t>(fileHandle);
  constexpr UINTN kMostVolumes = 256;
  for (UINTN instance = 0; instance < kMostVolumes && volume == nullptr; instance++) {
    EFI_PEI_FV_HANDLE candidate = nullptr;
    // Volume enumeration stops at the first failing instance. A volume whose info cannot be read
    // is skipped instead.
    if (EfiError((*peiServices)->FfsFindNextVolume(peiServices, instance, &candidate))) {
      break;
    }
    EFI_FV_INFO info{};
    if (EfiError(volumes->GetVolumeInfo(volumes, candidate, &info))) {
      continue;
    }
    const auto start = reinterpret_cast<uintptr_t>(info.FvStart);
    // Comparing the offset from the start, rather than start + size, avoids overflow at the top of
    // the address space.
    if (handleAddress >= start && handleAddress - start < info.FvSize) {
      volume = candidate;
    }
  }
  if (volume == nullptr) {
    return EFI_NOT_FOUND;
  }
  EFI_PEI_FILE_HANDLE file = nullptr;
  EFI_STATUS status = volumes->FindFileByName(volumes, &fileName, &volume, &file);
  if (EfiError(status)) {
    return status;
  }
  EFI_FV_FILE_INFO fileInfo{};
  status = volumes->GetFileInfo(volumes, file, &fileInfo);
  if (EfiError(status)) {
    return status;
  }
  ByteReader section;
  if (!FirstRawSection(ByteReader(fileInfo.Buffer, fileInfo.BufferSize), &section)) {
    return EFI_NOT_FOUND;
  }
  *data = section.Data();
  *size = static_cast<u32>(section.Size());
  return EFI_SUCCESS;
}

// This always returns EFI_SUCCESS, so a missing or unusable blob only means no HOB is published.
extern "C" EFI_STATUS EFIAPI BuildBoardFactsHob(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices) {
  const u8* blob = nullptr;
  u32 size = 0;
  if (EfiError(GetFvFileRawData(PeiServices, FileHandle, gBoardFactsFileGuid, &blob, &size)) || size == 0) {
    return EFI_SUCCESS;
  }
  // A blob that lacks the bytes set below, or one the HOB length (16 bits,
  // rounded up to 8) cannot carry, is not published.
  constexpr u32 kLargestHob = 0xFFF8;
  // With the 24-byte GUID HOB header, the largest blob is 0xFFF8 - 24 = 65504 bytes, which keeps
  // the u16 cast at 400 from truncating.
  if (size < kBoardFactsMinimumSize || size > kLargestHob - sizeof(EFI_HOB_GUID_TYPE)) {
    return EFI_SUCCESS;
  }
  void* hob = nullptr;
  if (EfiError((*PeiServices)
                   ->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION,
                               static_cast<u16>(sizeof(EFI_HOB_GUID_TYPE) + size), &hob))) {
    return EFI_SUCCESS;
  }
  auto* guidHob = static_cast<EFI_HOB_GUID_TYPE*>(hob);
  memcpy(&guidHob->Name, &gBoardFactsHobGuid, sizeof(EFI_GUID));
  u8* data = GuidHobMutableData(guidHob);
  memcpy(data, blob, size);
  // The detection fields are written into the HOB copy; the blob in the volume keeps its own
  // bytes.
  FillBoardDetectionFields(std::span<u8>(data, size));
  // Without the notification the PCD bytes keep the blob's values.
  (void)(*PeiServices)->NotifyPpi(PeiServices, &mEndOfPeiNotify);
  return EFI_SUCCESS;
}

// Each boolean PCD in kBoardFactsPcds lands in one byte, in order, starting at
// kBoardFactsPcdBytes. A missing HOB, a missing PCD PPI, or a HOB too short for all of them
// returns EFI_NOT_FOUND before any write.
extern "C" EFI_STATUS EFIAPI CopyBoardPcdsToHob(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR*,
                                                void*) {
  void* hobList = nullptr;
  EFI_STATUS status = (*PeiServices)->GetHobList(PeiServices, &hobList);
  if (EfiError(status)) {
    return status;
  }
  EFI_HOB_GUID_TYPE* hob = FindGuidHob(hobList, gBoardFactsHobGuid);
  auto* pcd = static_cast<const PCD_PPI*>(LocatePpiOrNull(PeiServices, gPcdPpiGuid));
  if (hob == nullptr || pcd == nullptr ||
      GuidHobData(hob).Size() < kBoardFactsPcdBytes + KIV_ARRAY_COUNT(kBoardFactsPcds)) {
    return EFI_NOT_FOUND;
  }
  u8* data = GuidHobMutableData(hob);
  for (size_t index = 0; index < KIV_ARRAY_COUNT(kBoardFactsPcds); index++) {
    data[kBoardFactsPcdBytes + index] = pcd->GetBool(kBoardFactsPcds[index]);
  }
  return EFI_SUCCESS;
}
