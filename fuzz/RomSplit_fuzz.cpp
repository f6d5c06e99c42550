// The split of a whole-flash image on any image against any QZ answers:
// the recovery volume, the descriptor and the BIOS region the firmware's
// region information places. Every SMI 0x26 finds its answer in the input.
//
// Input: a u32 ROM size, a byte of requests to send first (initialisation,
// region information, block table), a u32 image length (up to 64 KiB),
// the image, then the firmware's answers.
//
// Whatever the answers: the image flashed and the QZ image lie inside the
// image (which is exactly as large as its length), a recovery volume found
// lies inside it, and a failed split leaves no QZ image.
#include <stdlib.h>
#include <string.h>

#include "FakeFirmware.h"
#include "FlashIfc.h"
#include "FuzzSupport.h"
#include "HxprCore.h"
#include "QzImage.h"
#include "QzRegion.h"
#include "RomFile.h"
#include "SmiBuffer.h"

namespace {

FuzzInput* mInput = nullptr;

void ServeSmi(u8 value, u8* buffer, u32 size) {
  if (value == HXPR_SWSMI_PORT) {
    AnswerHxprFromInput(mInput, buffer, size);
  }
}

bool Inside(const u8* part, u32 length, const u8* image, u32 imageLength) {
  return length == 0 || (part >= image && u64(part - image) + length <= imageLength);
}

constexpr u32 kMaxImage = 0x10000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  mInput = &input;
  StartServedRun(&input, ServeSmi);
  InitRomFileState();

  gRomSize = input.U32();
  const u8 requests = input.Byte();
  const std::span<const u8> bytes = input.Bytes(input.U32() % (kMaxImage + 1));
  const u32 length = static_cast<u32>(bytes.size());
  // A block of exactly the image's length, so that a read past it is seen.
  u8* image = static_cast<u8*>(malloc(length == 0 ? 1 : length));
  if (length != 0) {
    memcpy(image, bytes.data(), length);
  }
  if ((requests & 1) != 0) {
    (void)((requests & 2) != 0 ? InitQzEntire() : InitQzSorrel());
  }
  if ((requests & 4) != 0) {
    (void)GetQzRegionInfo();
  }
  if ((requests & 8) != 0) {
    (void)LoadQzBlockTable();
  }

  if (FindRxnRecoveryVolume(image, length)) {
    Check(GetRxnRecoveryVolumeSize() != 0 && GetRxnRecoveryVolumeSize() <= length);
  }
  SetWorkingImage(image, length);
  const KivStatus split = SplitRomImage();
  Check(Inside(GetRomImageData(), GetRomImageSize(), image, length));
  Check(Inside(GetWorkingImageData(), GetWorkingImageSize(), image, length));
  if (split == KIV_SUCCESS) {
    Check(Inside(GetQzImageData(), GetQzImageSize(), image, length));
  } else {
    Check(GetQzImageData() == nullptr && GetQzImageSize() == 0 && IsFullFlashImage() == 0);
  }
  if (HasRxnRecoveryVolume() != 0) {
    Check(GetRxnRecoveryVolumeSize() <= length);
  }

  ResetRomFileState();
  free(image);
  mInput = nullptr;
  EndFuzzRun();
  ReleaseFirmwareBuffer();
  InstallOsServices(nullptr);
  return 0;
}
