// The simulated firmware's walk of an image's volumes and files for the
// holes it keeps over an update.
#include "SimRomHoles.h"

#include "ByteReader.h"
#include "KivUefiTypes.h"
#include "RomRecords.h"

namespace {

// PI aligns a volume at least this much.
constexpr u64 kVolumeAlignment = 8;
// Files follow one another on this alignment.
constexpr u64 kFileAlignment = 8;

// The file systems whose volumes hold FFS files: the first, second and
// third file system of PI.
constexpr EFI_GUID kFileSystems[] = {
    {0x7A9354D9, 0x0468, 0x444A, {0x81, 0xCE, 0x0B, 0xF6, 0x17, 0xD8, 0x90, 0xDF}},
    kFfs2FileSystemGuid,
    {0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}},
};

u64 AlignUp(u64 value, u64 alignment) { return (value + alignment - 1) / alignment * alignment; }

// The volume header's u16 words, HeaderLength bytes of them, sum to 0.
bool HeaderSumsToZero(const ByteReader& image, u64 at, u16 headerLength) {
  u16 sum = 0;
  for (u64 i = 0; i < headerLength; i += 2) {
    u16 word = 0;
    if (!image.ReadU16(at + i, &word)) {
      return false;
    }
    sum = static_cast<u16>(sum + word);
  }
  return sum == 0;
}

bool KnownFileSystem(const ByteReader& image, u64 at) {
  for (const EFI_GUID& fileSystem : kFileSystems) {
    if (image.Matches(at + offsetof(RomVolumeHeader, FileSystemGuid), &fileSystem, sizeof fileSystem)) {
      return true;
    }
  }
  return false;
}

// The volume whose header starts at at: its bytes in *volume, its files from
// *firstFile on. False when the header is not a volume's.
bool ReadVolume(const ByteReader& image, u64 at, ByteReader* volume, u64* firstFile) {
  u32 signature = 0;
  RomVolumeHeader header;
  if (!image.ReadU32(at + offsetof(RomVolumeHeader, Signature), &signature) || signature != kRomVolumeSignature ||
      !image.Read(at, &header) || header.HeaderLength < sizeof header || header.HeaderLength % 2 != 0 ||
      header.HeaderLength > header.FvLength || !image.Sub(at, header.FvLength, volume)) {
    return false;
  }
  *firstFile = header.HeaderLength;
  return HeaderSumsToZero(image, at, header.HeaderLength);
}

// The hole number of the file's name at at, or none.
bool HoleNumber(const ByteReader& volume, u64 at, u32* number) {
  u32 first = 0;
  // A ROM hole's name differs from the first one's in its first field only.
  const u8* base = reinterpret_cast<const u8*>(&kRomHoleGuidBase);
  if (volume.ReadU32(at, &first) && first - kRomHoleGuidBase.Data1 < kSimRomHoleNumbers &&
      volume.Matches(at + sizeof first, base + sizeof first, sizeof(EFI_GUID) - sizeof first)) {
    *number = first - kRomHoleGuidBase.Data1;
    return true;
  }
  for (u32 n = 0; n < 2; n++) {
    if (volume.Matches(at, &kSlpHoleGuids[n], sizeof(EFI_GUID))) {
      *number = kSimSlpHoleFirst + n;
      return true;
    }
  }
  return false;
}

// The volume's files from first on, up to free space (an erased header, whose
// Size leaves the volume) or a file that does not fit in it.
void WalkFiles(const ByteReader& volume, u64 volumeOffset, u64 first, std::vector<SimHole>* holes) {
  for (u64 at = first;;) {
    RomFileHeader file;
    if (!volume.Read(at, &file)) {
      return;
    }
    const u32 size = u32{file.Size[0]} | u32{file.Size[1]} << 8 | u32{file.Size[2]} << 16;
    if (size < sizeof file || !volume.Contains(at, size)) {
      return;
    }
    u32 number = 0;
    if (HoleNumber(volume, at, &number)) {
      holes->push_back({number, static_cast<u32>(volumeOffset + at), size});
    }
    at = AlignUp(at + size, kFileAlignment);
  }
}

}  // namespace

std::vector<SimHole> SimFindHoles(const u8* data, size_t size) {
  const ByteReader image(data, size);
  std::vector<SimHole> holes;
  for (u64 at = 0; image.Contains(at, sizeof(RomVolumeHeader));) {
    ByteReader volume;
    u64 first = 0;
    if (!ReadVolume(image, at, &volume, &first)) {
      at += kVolumeAlignment;
      continue;
    }
    // A volume of another file system (NVRAM) holds no files to walk.
    if (KnownFileSystem(image, at)) {
      WalkFiles(volume, at, first, &holes);
    }
    at = AlignUp(at + volume.Size(), kVolumeAlignment);
  }
  return holes;
}
