// The volume locator and the FFS walk of the ROM-hole scan on any image:
// every volume listed lies inside the image and counts (however close to
// the image's end it ends), every hole row names a file inside it, no walk
// stands still (the run's timeout) and nothing is read past the input's end
// (the input is the image, exactly as large).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "FuzzSupport.h"
#include "RomLayout.h"

namespace {

void CheckRows(const RomHoleRecord* rows, u32 count, u32 kind, size_t size) {
  for (u32 r = 0; r < count; r++) {
    Check(rows[r].Size >= 24);
    Check(u64{rows[r].RomOffset} + rows[r].Size <= size);
    Check(rows[r].Kind == kind);
    Check(MatchRomHoleGuid(rows[r].Name) == kind);
  }
}

// One scan of [start, start + length): what it stores names file headers
// inside the image, in the row counts the tables have.
void CheckScan(const u8* data, u32 imageSize, u32 start, u32 length, size_t size) {
  RomHoleRecord holes[kRomHoleRows] = {};
  RomHoleRecord slp[kSlpHoleRows] = {};
  RomHoleScan scan = {holes, 0, slp, 0};
  ScanVolumesForRomHoles(data, imageSize, start, length, &scan);
  Check(scan.SlpCount <= kSlpHoleRows);
  CheckRows(holes, scan.HoleCount < kRomHoleRows ? scan.HoleCount : kRomHoleRows, ROM_HOLE, size);
  CheckRows(slp, scan.SlpCount, SLP_HOLE, size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) {
    return 0;
  }
  const OsServiceTable services = FuzzOsServices();
  StartFuzzRun(&services);
  InitSystemRomLayout();
  const u32 imageSize = static_cast<u32>(size);

  FirmwareVolumeList list;
  ListInit(&list);
  Check(CollectFirmwareVolumes(data, imageSize, &list) == (ListCount(&list) > 0));
  for (u32 v = 0; v < ListCount(&list); v++) {
    const FirmwareVolumeRecord volume = *ListGetAt(&list, v);
    Check(volume.Length != 0 && u64{volume.Offset} + volume.Length <= size);
    Check(volume.HeaderLength <= volume.Length);
    CheckScan(data, imageSize, volume.Offset, volume.Length, size);
  }
  ListClear(&list);

  // The whole image in one scan, and a range that runs past its end.
  CheckScan(data, imageSize, 0, imageSize, size);
  CheckScan(data, imageSize, imageSize / 2, 0xFFFFFFFF, size);

  ResetSystemRomLayout();
  EndFuzzRun();
  return 0;
}
