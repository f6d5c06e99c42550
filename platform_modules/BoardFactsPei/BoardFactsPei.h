// BoardFactsPei: publishes the board-description blob of its firmware volume
// as a GUID HOB with the board's detection results, and at the end of PEI
// adds eight board PCDs to it.
#pragma once

#include "KivBase.h"
#include <span>

#include "PiPei.h"

#pragma pack(push, 1)
// A group of the chipset's GPIO pads.
struct GpioGroupInfo {
  u8 PortId;            // offset 0, the group's private-register port
  u8 Reserved1[25];     // offset 1
  u16 PadConfigOffset;  // offset 26, the group's first pad-configuration register
  u8 Reserved2[2];      // offset 28
};
#pragma pack(pop)
static_assert(sizeof(GpioGroupInfo) == 30);
static_assert(offsetof(GpioGroupInfo, PadConfigOffset) == 26);

// The blob must hold every byte the module sets.
inline constexpr u32 kBoardFactsMinimumSize = 435;
// Offsets in the blob.
inline constexpr u32 kBoardFactsPcdBytes = 12;
inline constexpr u32 kBoardFactsDevicePresent = 433;
inline constexpr u32 kBoardFactsBoardFlag = 434;
// The PCDs copied to bytes 12-19, in that order.
inline constexpr UINTN kBoardFactsPcds[] = {400, 392, 394, 390, 393, 395, 389, 388};

extern "C" {
EFI_STATUS EFIAPI BuildBoardFactsHob(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices);
// EFI_NOT_FOUND without the facts HOB or the PCD PPI.
EFI_STATUS EFIAPI CopyBoardPcdsToHob(const EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                     void* Ppi);
}

// The data of the first section of the named file in the firmware volume of
// fileHandle, which must be a raw section. EFI_NOT_FOUND without the volume,
// the file or a whole raw section; the firmware volume PPI's failures.
[[nodiscard]] EFI_STATUS GetFvFileRawData(const EFI_PEI_SERVICES** peiServices, EFI_PEI_FILE_HANDLE fileHandle,
                                          const EFI_GUID& fileName, const u8** data, u32* size);
// The detection bytes; data holds at least kBoardFactsMinimumSize bytes
// (nothing is written otherwise).
void FillBoardDetectionFields(std::span<u8> data);
u32 ReadGpioPad(u32 pad);
const GpioGroupInfo* GetGpioGroupTable(u32* count);
u32 GetPadConfigOffset(u32 pad);
u32 ReadPadRegister(const GpioGroupInfo& group, u32 offset);
bool IsLskSeries1or4();
bool IsLskSeries2356();
