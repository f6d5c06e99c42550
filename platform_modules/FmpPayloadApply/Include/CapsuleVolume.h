// The way from the staged firmware image to the FMP capsule inside it: the
// scan window, the capsule volume, the capsule file and its first section.
// Every byte comes from the staged image, which an earlier boot phase wrote
// from a file: each walk reads through a bounded view and stops at a length
// of 0 or one that reaches past its container.
#pragma once

#include "ByteReader.h"
#include "KivBase.h"
#include "PiFirmwareVolume.h"
#include "UefiSystemTable.h"

inline constexpr EFI_GUID gCapsuleVolumeGuid = {
    0x9F8B1DEF, 0xB62B, 0x45F3, {0x82, 0x82, 0xBF, 0xD7, 0xEA, 0x19, 0x80, 0x1B}};
inline constexpr EFI_GUID gCapsuleFileGuid = {
    0xCC064E90, 0x1A7B, 0x49FC, {0xB6, 0x42, 0x93, 0x04, 0x4F, 0x18, 0x4F, 0x9E}};

// The part of the staged image [A, A + S) that is searched. A 16 MiB image
// is searched whole; an image of exactly 0x2001000 bytes from 16 MiB on;
// any other image whole. The window never reaches past the image, even
// where a larger one would be the platform's habit: what lies behind the
// image is not ours to read.
ByteReader CapsuleScanWindow(ByteReader image);

// The capsule volume: the first 16-byte step of the window where a volume
// header ("_FVH") names itself gCapsuleVolumeGuid in its extended header.
// The view runs from there to the window's end.
[[nodiscard]] bool FindCapsuleVolume(ByteReader window, ByteReader* volume);

// What a file's section yields. Data lies inside Pool, a block of the boot
// services' pool that the receiver frees (Data and Pool are null when the
// file yields nothing).
struct SectionData {
  void* Pool;
  const u8* Data;
  u64 Size;
};
void FreeSectionData(EFI_BOOT_SERVICES* bootServices, SectionData* data);

// The capsule file in the volume (and the volumes it contains) and its
// data: EFI_NOT_FOUND without one; otherwise GetFileSectionData's answer.
[[nodiscard]] EFI_STATUS FindFileInFirmwareVolume(EFI_BOOT_SERVICES* bootServices, ByteReader volume,
                                                  SectionData* data);

// The data of a file (its header included in file): a raw file's bytes, or
// the data of its first section, which may be raw, compressed (through the
// platform's EFI_DECOMPRESS_PROTOCOL) or GUID-defined (through the
// extraction protocol its GUID names). EFI_SUCCESS with no data for a
// section of another kind, a compression of another type or an empty one;
// EFI_NOT_FOUND for a section whose length is 0 or reaches past the file
// (or past the unpacked data); EFI_OUT_OF_RESOURCES without pool; the
// protocols' own errors; EFI_BAD_BUFFER_SIZE when the decompressor's size
// differs from the section's.
[[nodiscard]] EFI_STATUS GetFileSectionData(EFI_BOOT_SERVICES* bootServices, ByteReader file, SectionData* data);
