// The platform's side of the FMP payload apply driver in host tests and
// the fuzz target: the protocols that unpack sections and the HOB list of
// a flash-update boot.
#pragma once

#include <vector>

#include "FakeDxe.h"
#include "PiFirmwareVolume.h"

// A HOB list of the boot mode whose flash-update hand-off HOB announces
// `announced` bytes of the image at `image`.
std::vector<u8> FlashUpdateHobList(EFI_BOOT_MODE bootMode, const u8* image, u32 announced, u8 status = 0);

// The platform's EFI_DECOMPRESS_PROTOCOL over the project's decoder.
EFI_DECOMPRESS_PROTOCOL* ProjectDecompressProtocol();
// A GUID-defined section's extraction: the section's data behind its
// DataOffset in a pool block of the boot services; Fail makes it answer
// EFI_DEVICE_ERROR.
struct FakeExtraction {
  EFI_GUIDED_SECTION_EXTRACTION_PROTOCOL Protocol;
  EFI_BOOT_SERVICES* BootServices;
  bool Fail;
};
FakeExtraction MakeFakeExtraction(EFI_BOOT_SERVICES* bootServices);
