// What the walks of the ROM package share: the signatures, the file-system
// GUIDs and the small readers of volume and file headers. Private to the
// package.
#pragma once

#include <string.h>

#include "ByteReader.h"
#include "RomLayout.h"

namespace romscan {

inline constexpr char kFvSignature[] = {'_', 'F', 'V', 'H'};
inline constexpr char kFidSignature[] = {'$', 'F', 'I', 'D'};
// The part of a "$FID" record every reader needs: up to its firmware GUID.
inline constexpr u32 kFidHeadSize = offsetof(RomFirmwareIdRecord, VersionText);

inline constexpr EFI_GUID kFileSystemGuids[] = {
    {0x7A9354D9, 0x0468, 0x444A, {0x81, 0xCE, 0x0B, 0xF6, 0x17, 0xD8, 0x90, 0xDF}},
    kFfs2FileSystemGuid,
    {0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}},
};

// The part of an image the scans look at in one go.
inline constexpr u32 kScanWindow = 0x10000;

inline bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return memcmp(&a, &b, sizeof a) == 0; }

inline bool IsFileSystemGuid(const EFI_GUID& guid) {
  for (const EFI_GUID& known : kFileSystemGuids) {
    if (SameGuid(guid, known)) {
      return true;
    }
  }
  return false;
}

inline bool GuidAt(const ByteReader& bytes, u64 offset, const EFI_GUID& guid) {
  return bytes.Matches(offset, &guid, sizeof guid);
}

// The 24-bit Size of an FFS file header, header included.
inline u32 FfsSize(const RomFileHeader& header) {
  return u32{header.Size[0]} | u32{header.Size[1]} << 8 | u32{header.Size[2]} << 16;
}

inline u64 AlignUp8(u64 value) { return (value + 7) & ~u64{7}; }

// The lengths of a volume header at offset describe a volume that lies
// inside the image: without this a walk that advances by them could stand
// still, wrap or leave the image.
inline bool VolumeFits(const ByteReader& image, u64 offset, const FvHeaderPrefix& header) {
  const u64 length = u32(header.FvLength);
  const u32 headerLength = header.HeaderLength;
  return length != 0 && headerLength >= kFvFixedHeaderSize && headerLength <= length && image.Contains(offset, length);
}

// The layout's own state (its run lists and the EC information block's
// copy), set up and cleared by the model's lifecycle (RomScans.cpp).
void InitLayoutState();
void ClearLayoutState();

}  // namespace romscan
