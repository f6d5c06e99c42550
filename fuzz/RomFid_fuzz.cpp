// The "$FID" searches and the system ROM id choice on any image, with a
// block table whose boot block starts where the input's first word says:
// every candidate's head lies inside the image, a chosen one lies in the boot
// block, the kept record copy holds what its Size says, and the OEM key it
// names lies inside it.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "FakeFirmware.h"
#include "FlashIfc.h"
#include "FuzzSupport.h"
#include "InitBiosInfo.h"
#include "RomLayout.h"
#include "RomRecords.h"
#include "SmiBuffer.h"

namespace {

u32 mImageSize;
u32 mBootStart;

// Two rows: the main block up to mBootStart, the boot block behind it.
void ServeSmi(u8 value, u8* buffer, u32 bufferSize) {
  if (value != SMI_ROM_INFO || bufferSize < sizeof(ROMInfo) + 2 * sizeof(BlockInfo)) {
    return;
  }
  const ROMInfo head = {mImageSize, 0, 12, 2, 0, 0};
  const BlockInfo rows[2] = {{0, mBootStart, 1}, {mBootStart, mImageSize - mBootStart, 0}};
  memcpy(buffer, &head, sizeof head);
  memcpy(buffer + sizeof head, rows, sizeof rows);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 0x1000000) {
    return 0;
  }
  u32 split = 0;
  memcpy(&split, data, 4);
  // The image is the rest of the input, exactly as large.
  const u32 imageSize = static_cast<u32>(size - 4);
  u8* image = new u8[imageSize == 0 ? 1 : imageSize];
  memcpy(image, data + 4, imageSize);
  mImageSize = imageSize;
  mBootStart = imageSize == 0 ? 0 : split % imageSize;

  OsServiceTable services = FuzzOsServices();
  ServeFirmware(&services, ServeSmi, kSmiBufferNominalSize);
  StartFuzzRun(&services);
  InitSystemRomLayout();
  const bool table = AllocSmiBuffer() == KIV_SUCCESS && InitBiosInfo() == KIV_SUCCESS;
  gRomSize = imageSize;

  const u32 fidFile = FindFidFile(image, imageSize);
  Check(fidFile == 0 || u64{fidFile} + 130 < imageSize);
  const KivStatus status = SelectFidFromImage(image, imageSize);
  Check(status == KIV_SUCCESS || status == KIV_ERR_SYSTEM_ROM_ID_MISSING);
  Check(GetFidCandidateCount() <= kFidCandidateRows);
  for (u32 c = 0; c < GetFidCandidateCount(); c++) {
    const FidCandidate* candidate = GetFidCandidate(c);
    // A record may lie up to the image's end: its head, up to the version
    // text, is what must fit.
    Check(u64{candidate->Offset} + offsetof(RomFirmwareIdRecord, VersionText) <= imageSize);
    Check(memcmp(image + candidate->Offset, "$FID", 4) == 0);
    if (GetFidCandidateCount() > 1 && candidate->State == FID_CHOSEN) {
      Check(table && candidate->Offset >= mBootStart);
    }
  }

  const u8* fid = FindSystemFid(image);
  if (fid != nullptr) {
    const u32 fidSize = GetSystemFidSize();
    Check(fidSize <= 1024 && u64{GetSystemFidOffset()} + fidSize <= imageSize);
    Check(memcmp(fid, image + GetSystemFidOffset(), fidSize) == 0);
    u32 keyOffset = 0;
    u32 keyLength = 0;
    if (GetFidOemKey(fid, fidSize, &keyOffset, &keyLength)) {
      Check(u64{keyOffset} + keyLength <= fidSize);
    }
  }

  ResetSystemRomLayout();
  ResetBiosInfoState();
  ResetFlashInterfaceState();
  ResetSmiBufferState();
  EndFuzzRun();
  InstallOsServices(nullptr);
  ReleaseFirmwareBuffer();
  delete[] image;
  return 0;
}
