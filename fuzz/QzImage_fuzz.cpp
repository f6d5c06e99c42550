// The QZ image checks on any image against any QZ answers: every SMI 0x26
// finds its answer in the input, so the firmware's information, its block
// and recovery tables (counts, row addresses and sizes) take any value.
//
// Input: a byte choosing the size of the SMI data buffer (8 KiB to 68 KiB),
// a u32 ROM size, a byte of requests to send first (initialisation, region
// information, block table, recovery table), an image of up to 128 KiB with
// the descriptor signature and "$FID" where the input puts them, then the
// firmware's answers.
//
// Whatever the answers: the checks never read outside the image or the
// buffer; a BIOS region they hand back lies inside the image; the QZ data
// size lies inside it too, and the chunk upload and commit end with one of
// their statuses after a bounded number of requests.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "FakeFirmware.h"
#include "FlashIfc.h"
#include "FuzzSupport.h"
#include "HxprCore.h"
#include "QzImage.h"
#include "QzRegion.h"
#include "SmiBuffer.h"

namespace {

FuzzInput* mInput = nullptr;

void ServeSmi(u8 value, u8* buffer, u32 size) {
  if (value == HXPR_SWSMI_PORT) {
    AnswerHxprFromInput(mInput, buffer, size);
  }
}

bool IsQzStatus(KivStatus status) {
  return status == KIV_SUCCESS || status == KIV_ERR_OUT_OF_MEMORY || status == KIV_ERR_QZ_INFO_UNSUPPORTED ||
         status == KIV_ERR_QZ_REFLASH || status == KIV_ERR_QZ_ENTIRE_UNSUPPORTED ||
         status == KIV_ERR_QZ_SORREL_UNSUPPORTED || status == KIV_ERR_CPLD_UNSUPPORTED ||
         status == KIV_ERR_ROM_SIZE_MISMATCH || status == KIV_ERR_ROM_FILE_ANALYSIS ||
         status == KIV_ERR_ROM_IMAGE_INVALID;
}

bool Inside(const u8* part, u32 length, const u8* image, u32 imageLength) {
  return part >= image && u64(part - image) + length <= imageLength;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  mInput = &input;
  StartServedRun(&input, ServeSmi);

  gRomSize = input.U32();
  const u8 requests = input.Byte();
  const u32 length = input.U16() + (input.Byte() & 1u) * 0x10000u;
  // A block of exactly the image's length, so that a read past it is seen.
  u8* image = static_cast<u8*>(malloc(length == 0 ? 1 : length));
  memset(image, input.Byte(), length);
  const u32 descriptorAt = input.Byte();
  const u32 fidAt = input.U16() + (input.Byte() & 1u) * 0x10000u;
  if (u64{descriptorAt} + 4 <= length) {
    memcpy(image + descriptorAt, kQzDescriptorSignature, 4);
  }
  if (u64{fidAt} + 4 <= length) {
    memcpy(image + fidAt, "$FID", 4);
  }

  if ((requests & 1) != 0) {
    (void)((requests & 2) != 0 ? InitQzEntire() : InitQzSorrel());
  }
  if ((requests & 4) != 0) {
    (void)GetQzRegionInfo();
  }
  if ((requests & 8) != 0) {
    (void)LoadQzBlockTable();
    Check(GetQzBlockCount() <= kQzMaxBlockRows);
  }
  if ((requests & 16) != 0) {
    (void)LoadRxnRecoveryTable();
    Check(GetRxnRecoveryCount() <= kQzMaxBlockRows);
  }

  (void)CheckDescriptorSignature(image, length);
  (void)IsSingleRegionImage();
  const u8* bios = image;
  u32 biosLength = length;
  const bool sized = CheckQzDataSize(&bios, &biosLength);
  Check(IsQzStatus(GetQzError()));
  if (sized && bios != nullptr) {
    Check(Inside(bios, biosLength, image, length));
  }
  if (sized && bios == nullptr) {
    Check(biosLength == 0);
  }
  Check(GetQzDataSize() <= length);

  if ((requests & 32) != 0) {
    if (UpdateQzBlocks(image, length, nullptr)) {
      Check(GetQzError() == KIV_SUCCESS || IsQzStatus(GetQzError()));
    } else {
      Check(IsQzStatus(GetQzError()));
    }
  }
  if ((requests & 64) != 0) {
    Check(IsQzStatus(CommitQzRegion(input.Byte())));
  }

  free(image);
  mInput = nullptr;
  EndFuzzRun();
  ReleaseFirmwareBuffer();
  InstallOsServices(nullptr);
  return 0;
}
