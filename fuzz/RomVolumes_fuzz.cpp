// The volume locator and the FFS walk of the ROM-hole scan on any image:
// every volume listed lies inside the image, every hole row names a file
// header inside it, no walk stands still (the run's timeout) and nothing is
// read past the input's end (the input is the image, exactly as large).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "FuzzSupport.h"
#include "RomLayout.h"

namespace {

void CheckRows(const RomHoleRecord* table, u8 rows, size_t size) {
  Check(rows <= kRomHoleRows);
  for (u32 r = 0; r < rows; r++) {
    Check(u64{table[r].RomOffset} + 24 <= size);
    Check(table[r].Size >= 24);
    Check(table[r].Kind == ROM_HOLE || table[r].Kind == SLP_HOLE);
    Check(MatchRomHoleGuid(table[r].Name) == table[r].Kind);
  }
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
  (void)CollectFirmwareVolumes(data, imageSize, &list);
  for (u32 v = 0; v < ListCount(&list); v++) {
    const FirmwareVolumeRecord volume = *ListGetAt(&list, v);
    Check(volume.Length != 0 && u64{volume.Offset} + volume.Length <= size);
    Check(volume.HeaderLength <= volume.Length);
    RomHoleRecord table[kRomHoleRows] = {};
    CheckRows(table, ScanVolumesForRomHoles(data, imageSize, volume.Offset, volume.Length, table), size);
  }
  ListClear(&list);

  // The whole image in one scan, and a range that runs past its end.
  RomHoleRecord table[kRomHoleRows] = {};
  CheckRows(table, ScanVolumesForRomHoles(data, imageSize, 0, imageSize, table), size);
  CheckRows(table, ScanVolumesForRomHoles(data, imageSize, imageSize / 2, 0xFFFFFFFF, table), size);

  ResetSystemRomLayout();
  EndFuzzRun();
  return 0;
}
