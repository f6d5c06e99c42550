// What a region update should leave in a machine's flash, from the builder's
// record of the system image and of the file: the file's bytes in the rows
// of the block types written, everything else as the system held it, and
// in the file's blocks what an update carries over from the system (its ROM
// holes paired by number, its SLP holes, its OEM activation key).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "FlashRecords.h"
#include "RomImageBuilder.h"

inline constexpr uint32_t kFidOemKeyOffset = 71;
inline constexpr uint32_t kFfsFileChecksumOffset = 17;

inline void CopyFlashRange(Bytes* to, const Bytes& from, uint32_t at, uint32_t length, uint32_t fromAt) {
  for (uint32_t i = 0; i < length; i++) {
    (*to)[at + i] = from[fromAt + i];
  }
}

// fileBios: the file's BIOS image (from its BiosOffset on), what flash takes.
// The key changes the firmware-id file's data checksum: *checksumAt names
// that byte (UINT32_MAX when the key is not carried), for the caller to
// check through the image's own checksums.
inline Bytes ExpectedRegionFlash(const RomImage& system, const RomImage& file, const Bytes& fileBios,
                                 const std::set<uint8_t>& types, const std::vector<BlockInfo>& rows,
                                 size_t systemKeyLength, uint32_t* checksumAt) {
  Bytes expected = system.Data;
  for (const BlockInfo& row : rows) {
    if (types.count(row.Type) != 0) {
      CopyFlashRange(&expected, fileBios, row.StAddr, row.BlockSize, row.StAddr);
    }
  }
  *checksumAt = UINT32_MAX;
  const uint32_t shift = file.BiosOffset;
  if (types.count(1) != 0) {
    for (const RomHolePlace& own : system.Holes) {
      for (const RomHolePlace& other : file.Holes) {
        if (own.Index == other.Index) {
          CopyFlashRange(&expected, system.Data, other.Offset - shift, own.Size, own.Offset);
        }
      }
    }
    for (size_t n = 0; n < system.SlpHoles.size() && n < file.SlpHoles.size(); n++) {
      CopyFlashRange(&expected, system.Data, file.SlpHoles[n].Offset - shift, file.SlpHoles[n].Size,
                     system.SlpHoles[n].Offset);
    }
  }
  if (types.count(0) != 0 && systemKeyLength != 0 && file.HasFid && system.HasFid) {
    CopyFlashRange(&expected, system.Data, file.FidOffset - shift + kFidOemKeyOffset,
                   static_cast<uint32_t>(systemKeyLength), system.FidOffset + kFidOemKeyOffset);
    *checksumAt = file.FidFileOffset - shift + kFfsFileChecksumOffset;
  }
  return expected;
}

// The offset of the first byte that differs, other than at skip; npos when
// none does.
inline size_t FirstDifference(const Bytes& flash, const Bytes& expected, uint32_t skip) {
  if (flash.size() != expected.size()) {
    return 0;
  }
  for (size_t i = 0; i < flash.size(); i++) {
    if (i != skip && flash[i] != expected[i]) {
      return i;
    }
  }
  return std::string::npos;
}
