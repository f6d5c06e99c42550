/*
 * Builds deterministic ROM images for the simulated flash. RomShapeRows turns a ROM and EC size
 * into a row table in a fixed order (NVRAM, non-critical, EC, main, boot); BuildRomImage checks
 * the rows, merges adjacent rows of one type into runs, and fills each run with a firmware volume
 * through VolumeWriter, seeded bytes, or an EC image. Every content byte comes from FillSeeded
 * under its own stream, so an option changes only the part it touches. Named faults are applied
 * once the files are placed, then the recovery volume, the signatures and the whole-flash prefix
 * follow in that order. The GUID, number and word parsers, the layout text and the multi-tank file
 * serve the command-line tools.
 */
#include "RomImageBuilder.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "QzRecords.h"
#include "RomRecords.h"
#include "SecureFlashRecords.h"
#include "TestSignature.h"

namespace {

constexpr uint32_t kKiB = 1024;
// ROM and EC sizes must be multiples of this, and each volume's block map counts blocks of this
// size.
constexpr uint32_t kShapeUnit = 64 * kKiB;
constexpr uint32_t kNvramSize = 512 * kKiB;
constexpr uint32_t kNonCriticalSize = 256 * kKiB;
constexpr uint32_t kBootSize = 256 * kKiB;
constexpr uint32_t kMinMainSize = 1024 * kKiB;
constexpr uint8_t kBlockBoot = 0;
constexpr uint8_t kBlockMain = 1;
constexpr uint8_t kBlockNvram = 2;
constexpr uint8_t kBlockEc = 3;
// Any row type at or above this counts as non-critical in BuildRomImage and gets seeded bytes
// instead of a volume.
constexpr uint8_t kBlockNonCritical = 0x80;

// Holes start their data on a flash page, so that the update carries them
// over in whole pages.
constexpr uint32_t kHolePage = 4 * kKiB;
// Appended behind the BIOS area when Recovery is set.
constexpr uint32_t kRecoveryVolumeSize = 128 * kKiB;
// The signed header in front of the image; with it, the BIOS area starts at this offset.
constexpr uint32_t kSignedHeaderSize = 1024;
// The wrong-size fault lengthens the image by this many erased bytes at its end, leaving the BIOS
// content where it was.
constexpr uint32_t kWrongSizeExtra = 64 * kKiB;
// The "$FID" record behind the file header, the section header and the GUID.
constexpr uint32_t kFidRecordInFile = sizeof(RomFileHeader) + sizeof(RomSectionHeader) + sizeof(EFI_GUID);
// Core, OEM and OEM sub-version: a mask of 0xFFFFFF in the EC info block.
constexpr uint16_t kEcVersionMaskBytes = 3;
constexpr uint32_t kDescriptorSignatureAt = 16;
// The descriptor region, erased to 0xFF in the whole-flash prefix before its signature goes in.
constexpr uint32_t kDescriptorRegionSize = 0x1000;

// The files that are not holes are named from this GUID, Data1 counting up.
constexpr EFI_GUID kDataFileGuidBase = {0x4B1E6A20, 0x91D3, 0x4C52, {0xA7, 0x0E, 0x5D, 0x36, 0x82, 0xF1, 0x0C, 0x9B}};

// Content streams: each part of the image draws from its own, so that a
// change in one part leaves the others' bytes as they were.
enum Stream : uint32_t {
  kStreamNonCritical = 1,
  kStreamEc = 2,
  // Numbered streams add the part's number: file 2 draws from 0x102, hole 5 from 0x205 and its
  // faulty twin from 0x305.
  kStreamFile = 0x100,       // + file number
  kStreamHole = 0x200,       // + hole number
  kStreamHoleOther = 0x300,  // + hole number: the fault's bytes
  kStreamSigned = 0x400,
};

// The same seed and stream always give the same bytes; each byte is the top 8 bits of the state
// after one xorshift step.
void FillSeeded(uint8_t* bytes, size_t count, uint32_t seed, uint32_t stream) {
  // xorshift32 from a mix of seed and stream; never 0.
  uint32_t state = (seed * 0x9E3779B9u) ^ (stream * 0x85EBCA6Bu) ^ 0xA5A5A5A5u;
  // From a zero state every xorshift step stays 0, so only zero bytes would come out.
  if (state == 0) {
    state = 1;
  }
  for (size_t i = 0; i < count; i++) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes[i] = static_cast<uint8_t>(state >> 24);
  }
}

Bytes Seeded(size_t count, uint32_t seed, uint32_t stream) {
  Bytes bytes(count);
  FillSeeded(bytes.data(), count, seed, stream);
  return bytes;
}

// Wraps modulo 256; the file checksums store 0x100 minus this sum so that the covered bytes plus
// the checksum sum to 0.
uint8_t Sum8(const uint8_t* bytes, size_t count) {
  uint8_t sum = 0;
  for (size_t i = 0; i < count; i++) {
    sum = static_cast<uint8_t>(sum + bytes[i]);
  }
  return sum;
}

// Adds little-endian 16-bit words; an odd last byte is left out.
uint16_t Sum16Words(const uint8_t* bytes, size_t count) {
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < count; i += 2) {
    sum = static_cast<uint16_t>(sum + (bytes[i] | bytes[i + 1] << 8));
  }
  return sum;
}

template <typename Record>
void PutRecord(Bytes& data, uint32_t offset, const Record& record) {
  // Copies the record's bytes as laid out in memory; the caller keeps offset plus the record's
  // size inside data.
  memcpy(data.data() + offset, &record, sizeof record);
}

// Little-endian three-byte size: 0x012345 becomes 45 23 01; bits above 24 are dropped, so callers
// keep sizes at or below 0xFFFFFF.
void PutSize24(uint8_t (&size)[3], uint32_t value) {
  size[0] = static_cast<uint8_t>(value);
  size[1] = static_cast<uint8_t>(value >> 8);
  size[2] = static_cast<uint8_t>(value >> 16);
}

// Rounds up to a multiple of 8: 13 gives 16, 16 stays 16.
constexpr uint32_t Align8(uint32_t value) { return (value + 7) & ~7u; }

EFI_GUID DataFileName(uint32_t number) {
  EFI_GUID name = kDataFileGuidBase;
  name.Data1 += number;
  return name;
}

EFI_GUID RomHoleName(uint32_t index) {
  EFI_GUID name = kRomHoleGuidBase;
  name.Data1 += index;
  return name;
}

struct Run {
  uint8_t Type;
  uint32_t Start;
  uint32_t Size;
};

// Merges consecutive rows of one type: eight 64 KiB NVRAM rows and four non-critical rows give two
// runs, at 0 of 512 KiB and at 0x80000 of 256 KiB. Rows of one type with others between them make
// separate runs.
std::vector<Run> RunsOf(const std::vector<BlockInfo>& rows) {
  std::vector<Run> runs;
  for (size_t i = 0; i < rows.size(); i++) {
    const uint8_t type = rows[i].Type;
    const uint32_t start = rows[i].StAddr;
    const uint32_t size = rows[i].BlockSize;
    if (runs.empty() || runs.back().Type != type) {
      runs.push_back(Run{type, start, 0});
    }
    runs.back().Size += size;
  }
  return runs;
}

// Writes one firmware volume into the image: the header with its checksum,
// then files one after the other, 8-aligned, the rest erased (0xFF).
class VolumeWriter {
 public:
  // Erases the whole volume to 0xFF, writes the header and a block map of length/64 KiB blocks
  // ended by a zero entry, and records the volume in image->Volumes; the cursor starts right
  // behind the header, where the first file goes.
  VolumeWriter(RomImage* image, uint32_t offset, uint32_t length, const EFI_GUID& fileSystem, const char* role,
               const EFI_GUID* name = nullptr)
      : mImage(image), mOffset(offset), mLength(length), mCursor(kRomVolumeHeaderLength) {
    memset(image->Data.data() + offset, 0xFF, length);
    RomVolumeHeader header = {};
    header.FileSystemGuid = fileSystem;
    header.FvLength = length;
    header.Signature = kRomVolumeSignature;
    header.Attributes = kRomVolumeAttributes;
    header.HeaderLength = kRomVolumeHeaderLength;
    header.Revision = 2;
    if (name != nullptr) {
      // The extended header travels in a pad file, the first file, so that
      // the files still start at HeaderLength.
      header.ExtHeaderOffset = kRomVolumeHeaderLength + sizeof(RomFileHeader);
    }
    PutRecord(image->Data, offset, header);
    PutRecord(image->Data, offset + sizeof header, RomBlockMapEntry{length / kShapeUnit, kShapeUnit});
    PutRecord(image->Data, offset + sizeof header + sizeof(RomBlockMapEntry), RomBlockMapEntry{0, 0});
    // The checksum covers only the header, so adding files afterwards leaves it valid.
    SetChecksum(0);
    image->Volumes.push_back(RomVolumePlace{offset, length, fileSystem, role});
    if (name != nullptr) {
      Bytes ext(sizeof(RomVolumeExtHeader));
      PutRecord(ext, 0, RomVolumeExtHeader{*name, sizeof(RomVolumeExtHeader)});
      AddFile(EFI_GUID{}, kFfsTypePad, 0, ext);
    }
  }

  // The header checksum that makes its words sum to 0, plus skew.
  void SetChecksum(uint16_t skew) {
    uint8_t* header = mImage->Data.data() + mOffset;
    header[offsetof(RomVolumeHeader, Checksum)] = 0;
    header[offsetof(RomVolumeHeader, Checksum) + 1] = 0;
    // Words summing to 0x1234 give 0xEDCC, so the total is 0; a skew of 1 leaves a total of 1,
    // which the volume-checksum fault uses.
    const uint16_t checksum = static_cast<uint16_t>(0x10000 - Sum16Words(header, kRomVolumeHeaderLength) + skew);
    header[offsetof(RomVolumeHeader, Checksum)] = static_cast<uint8_t>(checksum);
    header[offsetof(RomVolumeHeader, Checksum) + 1] = static_cast<uint8_t>(checksum >> 8);
  }

  // The file's offset in the image; 0 when it does not fit.
  uint32_t AddFile(const EFI_GUID& name, uint8_t type, uint8_t attributes, const Bytes& body) {
    // Computed in 64 bits so a huge body cannot wrap before the checks; the 24-bit size field
    // bounds a file at 0xFFFFFF bytes.
    const uint64_t size = sizeof(RomFileHeader) + uint64_t{body.size()};
    if (size > 0xFFFFFF || mCursor + size > mLength) {
      // 0 can mean failure because a real file never sits at image offset 0: the cursor is never
      // below the header length.
      return 0;
    }
    RomFileHeader header = {};
    header.Name = name;
    header.Type = type;
    header.Attributes = attributes;
    PutSize24(header.Size, static_cast<uint32_t>(size));
    uint8_t headerBytes[sizeof header];
    memcpy(headerBytes, &header, sizeof header);
    // Summed while HeaderChecksum, FileChecksum and State are still 0 from the zeroed header;
    // those three are set afterwards.
    header.HeaderChecksum = static_cast<uint8_t>(0x100 - Sum8(headerBytes, sizeof headerBytes));
    // Only files with the checksum attribute get a data checksum that makes the body sum to 0 with
    // it; the others carry the fixed value.
    header.FileChecksum = (attributes & kFfsAttributeChecksum) != 0
                              ? static_cast<uint8_t>(0x100 - Sum8(body.data(), body.size()))
                              : kFfsFixedChecksum;
    header.State = kFfsStateValid;
    const uint32_t at = mOffset + mCursor;
    PutRecord(mImage->Data, at, header);
    if (!body.empty()) {
      memcpy(mImage->Data.data() + at + sizeof header, body.data(), body.size());
    }
    // The recorded size is the unaligned one; the cursor moves to the next 8-byte boundary, and
    // the gap keeps the 0xFF of the erase.
    mImage->Files.push_back(RomFilePlace{at, static_cast<uint32_t>(size), name, type, attributes});
    mCursor = Align8(mCursor + static_cast<uint32_t>(size));
    return at;
  }

  // Places a pad file so that the next file's data starts on a page of the
  // flash (volumes start on one). False when the volume has no room left.
  bool PadToPage() {
    // Starts at the first page boundary that leaves room for a file header before it, and tries
    // each later page until the gap is 0 or big enough for a pad file's header; the gap grows by a
    // page each time, so the loop ends.
    for (uint64_t data = (uint64_t{mCursor} + sizeof(RomFileHeader) + kHolePage - 1) / kHolePage * kHolePage;;
         data += kHolePage) {
      const uint64_t gap = data - sizeof(RomFileHeader) - mCursor;
      if (gap == 0) {
        return true;
      }
      if (gap >= sizeof(RomFileHeader)) {
        // The pad's body is 0xFF of the gap minus a header; AddFile's 0 for no room turns into
        // false.
        return AddFile(EFI_GUID{}, kFfsTypePad, 0, Bytes(static_cast<size_t>(gap - sizeof(RomFileHeader)), 0xFF)) != 0;
      }
    }
  }

 private:
  RomImage* mImage;
  uint32_t mOffset;
  uint32_t mLength;
  // Always 8-aligned after a file is added.
  uint32_t mCursor;  // from the volume's start
};

// The firmware-id file's body: a raw section holding the GUID the readers
// look for and the "$FID" record with the key behind it.
uint32_t OemKeyAreaSize(const RomBuildOptions& options) {
  // An explicit OemKeySize wins, otherwise the key's own length; 0 when neither is given, leaving
  // no key area.
  return options.OemKeySize != 0 ? options.OemKeySize : static_cast<uint32_t>(options.OemKey.size());
}

Bytes FidFileBody(const RomBuildOptions& options) {
  const uint32_t keyArea = OemKeyAreaSize(options);
  RomFirmwareIdRecord record = {};
  // missing-fid leaves the signature zeroed while the rest of the record is still written.
  if ((options.Faults & kRomFaultMissingFid) == 0) {
    memcpy(record.Signature, "$FID", 4);
  }
  record.StructVersion = (options.Faults & kRomFaultFidVersion) != 0 ? 3 : 4;
  // Counts the record and the key area; BuildRomImage bounds the key area so the sum fits 16 bits.
  record.Size = static_cast<uint16_t>(sizeof record + keyArea);
  memcpy(record.FirmwareId, options.FirmwareId.data(), 8);
  record.FirmwareGuid = options.FirmwareGuid;
  memcpy(record.VersionText, "1.00.0000", 9);
  record.OemKeyLength = keyArea;
  if ((options.Faults & kRomFaultFirmwareId) != 0) {
    // Turns the first character into 'X', or 'Y' when it already was 'X', so the fault always
    // changes it.
    record.FirmwareId[0] = record.FirmwareId[0] == 'X' ? 'Y' : 'X';
  }
  if ((options.Faults & kRomFaultFirmwareGuid) != 0) {
    record.FirmwareGuid.Data4[7] ^= 0x01;
  }
  // Section header, the GUID, then the record with its key area; FidOffset in the boot volume
  // points at the record behind the first two.
  const uint32_t sectionSize = sizeof(RomSectionHeader) + sizeof(EFI_GUID) + record.Size;
  Bytes body(sectionSize);
  RomSectionHeader section = {};
  PutSize24(section.Size, sectionSize);
  section.Type = kSectionTypeRaw;
  PutRecord(body, 0, section);
  PutRecord(body, sizeof section, kFidDataGuid);
  PutRecord(body, sizeof section + sizeof(EFI_GUID), record);
  uint8_t* key = body.data() + sizeof section + sizeof(EFI_GUID) + sizeof record;
  // The key area is prefilled with 0xFF, so a key shorter than OemKeySize is padded; BuildRomImage
  // rejects a key longer than its area.
  memset(key, 0xFF, keyArea);
  if (!options.OemKey.empty()) {
    memcpy(key, options.OemKey.data(), options.OemKey.size());
  }
  return body;
}

bool Fail(std::string* error, const std::string& reason) {
  *error = reason;
  return false;
}

// The main block: two files (one of each checksum form), the holes and SLP
// holes each with its data on a page, and a larger file behind them.
// The body of the file that carries an embedded signed header: the header
// (the signed-image GUID, its length at 28, the signature at 32 written
// last), then the GUID that ends it.
Bytes EmbeddedHeaderBody() {
  // 0x100 is written little-endian as 00 01 at the payload field, and the end GUID starts at that
  // same offset.
  constexpr uint32_t kLength = 0x100;
  Bytes body(kLength + sizeof kEmbeddedHeaderEndGuid, 0);
  memcpy(body.data(), kSignedImageGuid, sizeof kSignedImageGuid);
  body[kSignedImagePayloadField] = static_cast<uint8_t>(kLength);
  body[kSignedImagePayloadField + 1] = static_cast<uint8_t>(kLength >> 8);
  memcpy(body.data() + kLength, &kEmbeddedHeaderEndGuid, sizeof kEmbeddedHeaderEndGuid);
  return body;
}

bool WriteMainVolume(const RomBuildOptions& options, const Run& run, uint32_t base, RomImage* image,
                     std::string* error) {
  // firstFile marks this volume's first entry in image->Files, so the file faults below hit the
  // main volume's first file and not an earlier one.
  VolumeWriter volume(image, base + run.Start, run.Size, kFfs2FileSystemGuid, "main");
  const size_t firstFile = image->Files.size();
  // File 0 is 0x1234 bytes with its header; file 1's body of 0x2F1 bytes leaves an unaligned end,
  // so the cursor is rounded up behind it.
  bool fits = volume.AddFile(DataFileName(0), kFfsTypeDriver, kFfsAttributeChecksum,
                             Seeded(0x1234 - sizeof(RomFileHeader), options.Seed, kStreamFile + 0)) != 0 &&
              volume.AddFile(DataFileName(1), kFfsTypeFreeform, 0, Seeded(0x2F1, options.Seed, kStreamFile + 1)) != 0;
  if (fits && options.EmbeddedSignedHeader) {
    // Without a data checksum: the signature is written into the file last.
    const uint32_t at = volume.AddFile(kEmbeddedHeaderFileGuid, kFfsTypeFreeform, 0, EmbeddedHeaderBody());
    // The body's offset, where the signed header begins; set before the check of at.
    image->EmbeddedHeaderOffset = at + sizeof(RomFileHeader);
    fits = at != 0;
  }
  bool firstHole = true;
  for (uint32_t n = 0; fits && n < kRomHoleCount; n++) {
    // Bit n of RomHoles selects hole n; unselected holes leave no file and no entry in
    // image->Holes.
    if ((options.RomHoles >> n & 1) == 0) {
      continue;
    }
    // Under hole-differs only the first selected hole draws from the other stream.
    const bool differs = firstHole && (options.Faults & kRomFaultHoleDiffers) != 0;
    firstHole = false;
    // Sizes cycle through 1, 2, 3 pages: hole 0 is 4 KiB, hole 1 8 KiB, hole 2 12 KiB, hole 3 4
    // KiB again.
    const Bytes body = Seeded((1 + n % 3) * kHolePage, options.Seed, (differs ? kStreamHoleOther : kStreamHole) + n);
    // A pad file first puts the hole's data on a 4 KiB page; the entry is pushed even when at is
    // 0, and the loop then stops.
    const uint32_t at = volume.PadToPage() ? volume.AddFile(RomHoleName(n), kFfsTypeRaw, 0, body) : 0;
    image->Holes.push_back(RomHolePlace{n, at, static_cast<uint32_t>(sizeof(RomFileHeader) + body.size())});
    fits = at != 0;
  }
  for (uint32_t n = 0; fits && options.SlpHoles && n < 2; n++) {
    // SLP holes draw from the streams after all the ROM holes', so they never share bytes with
    // one.
    const Bytes body = Seeded(kHolePage, options.Seed, kStreamHole + kRomHoleCount + n);
    const uint32_t at = volume.PadToPage() ? volume.AddFile(kSlpHoleGuids[n], kFfsTypeRaw, 0, body) : 0;
    image->SlpHoles.push_back(RomHolePlace{n, at, static_cast<uint32_t>(sizeof(RomFileHeader) + body.size())});
    fits = at != 0;
  }
  // Its presence is what the firmware means: the body is not read.
  fits = fits && (!options.OaNotifyFile || volume.AddFile(kOaNotifyFileGuid, kFfsTypeFreeform, 0,
                                                          Seeded(0x40, options.Seed, kStreamFile + 3)) != 0);
  // A body of 0x10005 bytes, over 64 KiB, placed behind every hole.
  fits = fits && volume.AddFile(DataFileName(2), kFfsTypeDriver, kFfsAttributeChecksum,
                                Seeded(0x10005, options.Seed, kStreamFile + 2)) != 0;
  if (!fits) {
    return Fail(error, "the main block has no room for its files and holes");
  }
  // Applied after all files are placed, so nothing written later undoes the skew or the
  // incremented checksum bytes.
  if ((options.Faults & kRomFaultVolumeChecksum) != 0) {
    volume.SetChecksum(1);
  }
  const uint32_t first = image->Files[firstFile].Offset;
  if ((options.Faults & kRomFaultFileHeader) != 0) {
    image->Data[first + offsetof(RomFileHeader, HeaderChecksum)]++;
  }
  if ((options.Faults & kRomFaultFileData) != 0) {
    image->Data[first + offsetof(RomFileHeader, FileChecksum)]++;
  }
  return true;
}

// The boot block: the firmware-id file first, then one more file.
bool WriteBootVolume(const RomBuildOptions& options, const Run& run, uint32_t base, RomImage* image,
                     std::string* error) {
  VolumeWriter volume(image, base + run.Start, run.Size, kFfs2FileSystemGuid, "boot");
  if (options.Fid) {
    // The firmware-id file comes first in the boot volume and carries a data checksum.
    const uint32_t at = volume.AddFile(kFidFileGuid, kFfsTypeFreeform, kFfsAttributeChecksum, FidFileBody(options));
    if (at == 0) {
      return Fail(error, "the boot block has no room for the firmware-id file");
    }
    image->HasFid = true;
    image->FidFileOffset = at;
    // Past the file header, the section header and the GUID: the "$FID" record itself.
    image->FidOffset = at + kFidRecordInFile;
  }
  if (volume.AddFile(DataFileName(3), kFfsTypeDriver, kFfsAttributeChecksum,
                     Seeded(0x3000, options.Seed, kStreamFile + 3)) == 0) {
    return Fail(error, "the boot block has no room for its files");
  }
  return true;
}

// The EC image fills the EC area: its header at the start, its checksum over
// every other byte.
void WriteEcImage(const RomBuildOptions& options, const Run& run, uint32_t base, RomImage* image) {
  uint8_t* ec = image->Data.data() + base + run.Start;
  // The whole area is seeded first; the header then overwrites its start, and the checksum covers
  // the seeded bytes too.
  FillSeeded(ec, run.Size, options.Seed, kStreamEc);
  RomEcImageHeader header = {};
  memcpy(header.Signature, "$ZOREC", 6);
  header.CoreVersion = static_cast<uint8_t>(options.EcVersion);  // 0x41: 1.01
  header.OemVersion = static_cast<uint8_t>(options.EcVersion >> 8);
  header.OemSubVersion = static_cast<uint8_t>(options.EcVersion >> 16);
  memcpy(ec, &header, sizeof header);
  uint16_t sum = 0;
  // A 16-bit byte sum over the area without the two checksum bytes, stored little-endian.
  for (uint32_t i = 0; i < run.Size; i++) {
    if (i != offsetof(RomEcImageHeader, Checksum) && i != offsetof(RomEcImageHeader, Checksum) + 1) {
      sum = static_cast<uint16_t>(sum + ec[i]);
    }
  }
  ec[offsetof(RomEcImageHeader, Checksum)] = static_cast<uint8_t>(sum);
  ec[offsetof(RomEcImageHeader, Checksum) + 1] = static_cast<uint8_t>(sum >> 8);
  image->HasEc = true;
  image->EcOffset = base + run.Start;
  image->EcSize = run.Size;
}

// The 1 KiB in front of the BIOS area: seeded bytes, then the signed-image GUID, zeros up to the
// payload field, and the length 1024 there.
void WriteSignedHeader(const RomBuildOptions& options, RomImage* image) {
  uint8_t* header = image->Data.data();
  FillSeeded(header, kSignedHeaderSize, options.Seed, kStreamSigned);
  memcpy(header, kSignedImageGuid, sizeof kSignedImageGuid);
  memset(header + sizeof kSignedImageGuid, 0, kSignedImagePayloadField - sizeof kSignedImageGuid);
  header[kSignedImagePayloadField] = static_cast<uint8_t>(kSignedHeaderSize);
  header[kSignedImagePayloadField + 1] = static_cast<uint8_t>(kSignedHeaderSize >> 8);
  image->SignedHeaderSize = kSignedHeaderSize;
  // Last: the signature covers every byte of the image behind the header.
  (void)WriteTestSignature(image->Data.data(), image->Data.size());
}

}  // namespace

// The bytes in front of the BIOS in a whole-flash image: a linear congruential sequence over
// kQzBiosRegionBase bytes, each byte bits 16 to 23 of the state, then the first 4 KiB erased and
// the descriptor signature at 16. Only 8 bits of the seed reach it.
Bytes BuildQzRegionBytes(uint8_t seed) {
  Bytes bytes(kQzBiosRegionBase);
  uint32_t state = seed;
  for (uint8_t& byte : bytes) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 16);
  }
  memset(bytes.data(), 0xFF, kDescriptorRegionSize);
  memcpy(bytes.data() + kDescriptorSignatureAt, kQzDescriptorSignature, sizeof kQzDescriptorSignature);
  return bytes;
}

// The names --fault accepts; each sets one bit in Faults.
const RomFaultName kRomFaultNames[9] = {
    {"volume-checksum", kRomFaultVolumeChecksum},
    {"file-header", kRomFaultFileHeader},
    {"file-data", kRomFaultFileData},
    {"firmware-id", kRomFaultFirmwareId},
    {"firmware-guid", kRomFaultFirmwareGuid},
    {"missing-fid", kRomFaultMissingFid},
    {"wrong-size", kRomFaultWrongSize},
    {"hole-differs", kRomFaultHoleDiffers},
    {"fid-version", kRomFaultFidVersion},
};

std::vector<BlockInfo> RomShapeRows(const RomShape& shape, uint32_t rowSize) {
  // Everything but the main block: a 16 MiB ROM without EC has 1 MiB fixed and a 15 MiB main
  // block, which must be at least 1 MiB.
  const uint64_t fixed = uint64_t{kNvramSize} + kNonCriticalSize + shape.EcSize + kBootSize;
  if (shape.RomSize % kShapeUnit != 0 || shape.EcSize % kShapeUnit != 0 || fixed + kMinMainSize > shape.RomSize ||
      (rowSize != 0 && kShapeUnit % rowSize != 0)) {
    return {};
  }
  const Run regions[] = {
      {kBlockNvram, 0, kNvramSize}, {kBlockNonCritical, 0, kNonCriticalSize},
      {kBlockEc, 0, shape.EcSize},  {kBlockMain, 0, static_cast<uint32_t>(shape.RomSize - fixed)},
      {kBlockBoot, 0, kBootSize},
  };
  std::vector<BlockInfo> rows;
  uint32_t address = 0;
  for (const Run& region : regions) {
    const uint32_t size = rowSize == 0 ? region.Size : rowSize;
    for (uint32_t offset = 0; offset < region.Size; offset += size) {
      rows.push_back(BlockInfo{address + offset, size, region.Type});
    }
    address += region.Size;
  }
  return rows;
}

bool BuildRomImage(const RomBuildOptions& options, RomImage* image, std::string* error) {
  *image = RomImage{};
  uint64_t romSize = 0;
  for (const BlockInfo& row : options.Rows) {
    // The rows must follow one another from address 0, none empty, each in whole 4 KiB pages;
    // romSize is their sum.
    if (row.StAddr != romSize || row.BlockSize == 0 || row.BlockSize % kHolePage != 0) {
      return Fail(error, "the rows do not tile the flash in whole pages from address 0");
    }
    romSize += row.BlockSize;
  }
  if (options.FirmwareId.size() != 8) {
    return Fail(error, "the firmware id is not 8 characters");
  }
  // The record and its key area must fit the 16-bit Size of FidFileBody.
  if (OemKeyAreaSize(options) > 0xFFFF - sizeof(RomFirmwareIdRecord)) {
    return Fail(error, "the OEM activation key is too long for its record");
  }
  if (options.OemKeySize != 0 && options.OemKeySize < options.OemKey.size()) {
    return Fail(error, "the OEM activation key is longer than its area");
  }
  if (options.WholeFlash && (options.SignedHeader || options.Recovery)) {
    return Fail(error, "a whole flash takes no signed header and no recovery volume");
  }
  if (options.SignedHeader && options.EmbeddedSignedHeader) {
    return Fail(error, "an image takes one signed header, in front or inside");
  }
  // Where the BIOS area starts: after the 1 KiB signed header, after the QZ regions of a whole
  // flash, or at 0.
  const uint32_t base = options.SignedHeader ? kSignedHeaderSize : options.WholeFlash ? kQzBiosRegionBase : 0;
  // In 64 bits: a signed 16 MiB image with recovery is 1024 + 16 MiB + 128 KiB bytes.
  const uint64_t total = base + romSize + (options.Recovery ? kRecoveryVolumeSize : 0) +
                         ((options.Faults & kRomFaultWrongSize) != 0 ? kWrongSizeExtra : 0);
  if (romSize == 0 || total > 0xFFFFFFFFu) {
    return Fail(error, "the rows give no image of a size a flash has");
  }
  // Erased first: whatever no step writes stays 0xFF, the wrong-size extra included.
  image->Data.assign(static_cast<size_t>(total), 0xFF);
  image->BiosOffset = base;
  image->BiosSize = static_cast<uint32_t>(romSize);
  const std::vector<Run> runs = RunsOf(options.Rows);
  const Run* main = nullptr;
  const Run* boot = nullptr;
  // Every NVRAM run becomes a volume and every non-critical run gets seeded bytes, each starting
  // the same stream; only the first EC, main and boot runs are used, later ones stay erased.
  for (const Run& run : runs) {
    if (run.Type == kBlockNvram) {
      // The temporary writer's constructor does all the work: header, block map and the volume's
      // entry.
      VolumeWriter(image, base + run.Start, run.Size, kNvramVolumeGuid, "nvram");
    } else if (run.Type >= kBlockNonCritical) {
      FillSeeded(image->Data.data() + base + run.Start, run.Size, options.Seed, kStreamNonCritical);
    } else if (run.Type == kBlockEc && !image->HasEc) {
      WriteEcImage(options, run, base, image);
    } else if (run.Type == kBlockMain && main == nullptr) {
      // main and boot point into runs, which lives until the function returns.
      main = &run;
    } else if (run.Type == kBlockBoot && boot == nullptr) {
      boot = &run;
    }
  }
  if (main == nullptr || boot == nullptr) {
    return Fail(error, "the rows hold no main block or no boot block");
  }
  // Main before boot, so the main volume's files come first in image->Files and the layout.
  if (!WriteMainVolume(options, *main, base, image, error) || !WriteBootVolume(options, *boot, base, image, error)) {
    return false;
  }
  if (options.Recovery) {
    // Behind the BIOS area; the name makes the first file a pad holding the extended header.
    VolumeWriter recovery(image, base + image->BiosSize, kRecoveryVolumeSize, kFfs2FileSystemGuid, "recovery",
                          &kRecoveryVolumeGuid);
    recovery.AddFile(DataFileName(4), kFfsTypeDriver, kFfsAttributeChecksum,
                     Seeded(0x800, options.Seed, kStreamFile + 4));
  }
  // After every volume and fault, so the signature covers the image's final bytes.
  if (options.SignedHeader) {
    WriteSignedHeader(options, image);
  }
  // The embedded signature covers the BIOS image alone, the part a capsule
  // run uploads.
  if (options.EmbeddedSignedHeader && !WriteEmbeddedTestSignature(image->Data.data() + base, image->BiosSize)) {
    return Fail(error, "the embedded signed header cannot be signed");
  }
  // Last, overwriting only the bytes in front of base; a whole flash was already refused with
  // either signature step that would cover them.
  if (options.WholeFlash) {
    const Bytes regions = BuildQzRegionBytes(static_cast<uint8_t>(options.Seed));
    std::copy(regions.begin(), regions.end(), image->Data.begin());
    image->WholeFlash = true;
  }
  return true;
}

// Empty when the image has no EC; EcStart is relative to the BIOS area, and the mask selects the
// three version bytes.
Bytes BuildEcInfoBlock(const RomImage& image) {
  if (!image.HasEc) {
    return {};
  }
  RomEcInfoBlock block = {};
  memcpy(block.Signature, "$ECB", 4);
  block.Flags = 0x01;
  block.EcStart = image.EcOffset - image.BiosOffset;
  block.EcSize = image.EcSize;
  block.VersionOffset = offsetof(RomEcImageHeader, CoreVersion);
  block.VersionMask = (1u << (8 * kEcVersionMaskBytes)) - 1;
  Bytes bytes(sizeof block);
  PutRecord(bytes, 0, block);
  return bytes;
}

// Upper-case hex; Data4 is printed byte by byte, the first two before the last dash.
std::string RomGuidText(const EFI_GUID& guid) {
  char text[40];
  snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned>(guid.Data1),
           guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
           guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

// Accepts upper or lower case; guid is written only when the whole text checks out.
bool ParseRomGuid(const std::string& text, EFI_GUID* guid) {
  // 8-4-4-4-12 hexadecimal digits.
  static constexpr size_t kDashes[] = {8, 13, 18, 23};
  if (text.size() != 36) {
    return false;
  }
  std::string digits;
  for (size_t i = 0; i < text.size(); i++) {
    const bool dash = i == kDashes[0] || i == kDashes[1] || i == kDashes[2] || i == kDashes[3];
    if (dash != (text[i] == '-') || (!dash && !isxdigit(static_cast<unsigned char>(text[i])))) {
      return false;
    }
    if (!dash) {
      digits += text[i];
    }
  }
  // Reads from the dash-free digits: Data1 is digits 0 to 7, Data2 8 to 11, Data3 12 to 15, then
  // two digits per Data4 byte.
  auto field = [&digits](size_t at, size_t count) {
    return static_cast<uint32_t>(strtoul(digits.substr(at, count).c_str(), nullptr, 16));
  };
  guid->Data1 = field(0, 8);
  guid->Data2 = static_cast<uint16_t>(field(8, 4));
  guid->Data3 = static_cast<uint16_t>(field(12, 4));
  for (size_t i = 0; i < 8; i++) {
    guid->Data4[i] = static_cast<uint8_t>(field(16 + 2 * i, 2));
  }
  return true;
}

// Rounds up to the alignment; a size already on it stays.
uint32_t MultiTankHeaderOffset(uint64_t tanksSize) {
  constexpr uint64_t kAlignment = kMultiTankHeaderAlignment;
  return static_cast<uint32_t>((tanksSize + kAlignment - 1) / kAlignment * kAlignment);
}

// The tanks back to back, 0xFF up to the aligned header offset, then the GUID, a zero word, the
// tank count and each tank's size, all little-endian.
Bytes BuildMultiTankFile(const std::vector<Bytes>& tanks) {
  Bytes file;
  for (const Bytes& tank : tanks) {
    for (uint8_t byte : tank) {
      file.push_back(byte);
    }
  }
  const uint32_t header = MultiTankHeaderOffset(file.size());
  while (file.size() < header) {
    file.push_back(0xFF);
  }
  const auto* guid = reinterpret_cast<const uint8_t*>(&kMultiTankFileGuid);
  for (size_t i = 0; i < sizeof kMultiTankFileGuid; i++) {
    file.push_back(guid[i]);
  }
  auto put32 = [&file](uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
      file.push_back(static_cast<uint8_t>(value >> shift));
    }
  };
  put32(0);
  put32(static_cast<uint32_t>(tanks.size()));
  for (const Bytes& tank : tanks) {
    put32(static_cast<uint32_t>(tank.size()));
  }
  return file;
}

// One line per item, in the order the builder recorded them, offsets and sizes as 8 hex digits.
std::string FormatRomLayout(const RomImage& image) {
  std::string text;
  char line[160];
  auto add = [&text, &line]() { text += line; };
  snprintf(line, sizeof line, "image 0x%08X bytes, BIOS at 0x%08X, 0x%08X bytes\n",
           static_cast<unsigned>(image.Data.size()), image.BiosOffset, image.BiosSize);
  add();
  if (image.WholeFlash) {
    snprintf(line, sizeof line, "descriptor 0x%08X\n", kDescriptorSignatureAt);
    add();
  }
  if (image.SignedHeaderSize != 0) {
    snprintf(line, sizeof line, "signed-header 0x%08X 0x%08X\n", 0u, image.SignedHeaderSize);
    add();
  }
  if (image.EmbeddedHeaderOffset != 0) {
    snprintf(line, sizeof line, "embedded-signed-header 0x%08X\n", image.EmbeddedHeaderOffset);
    add();
  }
  for (const RomVolumePlace& volume : image.Volumes) {
    snprintf(line, sizeof line, "volume 0x%08X 0x%08X %s %s\n", volume.Offset, volume.Length, volume.Role,
             RomGuidText(volume.FileSystem).c_str());
    add();
  }
  for (const RomFilePlace& file : image.Files) {
    snprintf(line, sizeof line, "file 0x%08X 0x%08X type 0x%02X attributes 0x%02X %s\n", file.Offset, file.Size,
             file.Type, file.Attributes, RomGuidText(file.Name).c_str());
    add();
  }
  for (const RomHolePlace& hole : image.Holes) {
    snprintf(line, sizeof line, "hole %u 0x%08X 0x%08X\n", hole.Index, hole.Offset, hole.Size);
    add();
  }
  for (const RomHolePlace& hole : image.SlpHoles) {
    snprintf(line, sizeof line, "slp %u 0x%08X 0x%08X\n", hole.Index, hole.Offset, hole.Size);
    add();
  }
  if (image.HasFid) {
    snprintf(line, sizeof line, "fid 0x%08X file 0x%08X\n", image.FidOffset, image.FidFileOffset);
    add();
  }
  if (image.HasEc) {
    snprintf(line, sizeof line, "ec 0x%08X 0x%08X\n", image.EcOffset, image.EcSize);
    add();
  }
  return text;
}

const char kRomWordsUsage[] =
    "  --rom-size BYTES   the flash (default 16 MiB); NVRAM 512 KiB, non-critical\n"
    "                     blocks 256 KiB, the EC area, the main block, the boot\n"
    "                     block in the top 256 KiB\n"
    "  --ec-size BYTES    the EC area, which holds a \"$ZOREC\" image (default: none)\n"
    "  --ec-version N     the EC image's core, OEM and OEM sub-version bytes, the\n"
    "                     lowest first (default 0x034241)\n"
    "  --seed N           seeds the content (default 1)\n"
    "  --guid GUID        the firmware GUID of \"$FID\"\n"
    "  --id TEXT          the firmware id of \"$FID\", 8 characters\n"
    "  --oem-key TEXT     the OEM activation key behind \"$FID\" (default: none)\n"
    "  --oem-key-size N   the key area's length: the key, then 0xFF (default: the\n"
    "                     key's)\n"
    "  --holes MASK       bit n: ROM hole n (default 0xffff)\n"
    "  --no-slp           no SLP holes\n"
    "  --no-fid           no firmware-id file\n"
    "  --oa-notify        the OEM activation notification file in the main volume\n"
    "  --signed           a signed-image header in front of the image, with the\n"
    "                     test signature the simulated firmware checks (a\n"
    "                     SHA-256 digest of the image, no key)\n"
    "  --embedded-signed  a signed-image header inside the image, in a file of\n"
    "                     the main volume, with the test signature of the image\n"
    "  --recovery         a recovery volume behind the image\n"
    "  --whole-flash      the descriptor, GbE and QZ regions in front of the image\n"
    "  --fault NAME       volume-checksum, file-header, file-data, firmware-id,\n"
    "                     firmware-guid, missing-fid, wrong-size, hole-differs,\n"
    "                     fid-version\n";

namespace {

// Base 0 takes 0x hex, a leading 0 as octal, or decimal; a leading '-' is refused because strtoull
// would wrap a negative into a large value.
bool ParseWordNumber(const std::string& text, uint64_t limit, uint64_t* value) {
  if (text.empty() || text[0] == '-') {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  *value = strtoull(text.c_str(), &end, 0);
  return errno == 0 && *end == '\0' && *value <= limit;
}

}  // namespace

bool ParseRomWords(const std::vector<std::string>& words, RomShape* shape, RomBuildOptions* options,
                   std::vector<std::string>* rest, std::string* error) {
  static constexpr const char* kValueWords[] = {"--rom-size", "--ec-size", "--ec-version", "--seed",  "--guid",
                                                "--id",       "--oem-key", "--holes",      "--fault", "--oem-key-size"};
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& word = words[i];
    bool takesValue = false;
    for (const char* name : kValueWords) {
      takesValue = takesValue || word == name;
    }
    if (takesValue && i + 1 == words.size()) {
      return Fail(error, word + " needs a value");
    }
    // The value word is consumed by ++i, so it is never read as an option even when it starts with
    // "--".
    const std::string value = takesValue ? words[++i] : "";
    uint64_t number = 0;
    bool good = true;
    if (word == "--rom-size") {
      good = ParseWordNumber(value, 0xFFFFFFFFu, &number);
      shape->RomSize = static_cast<uint32_t>(number);
    } else if (word == "--ec-size") {
      good = ParseWordNumber(value, 0xFFFFFFFFu, &number);
      shape->EcSize = static_cast<uint32_t>(number);
    } else if (word == "--ec-version") {
      good = ParseWordNumber(value, 0xFFFFFF, &number);
      options->EcVersion = static_cast<uint32_t>(number);
    } else if (word == "--seed") {
      good = ParseWordNumber(value, 0xFFFFFFFFu, &number);
      options->Seed = static_cast<uint32_t>(number);
    } else if (word == "--guid") {
      good = ParseRomGuid(value, &options->FirmwareGuid);
    } else if (word == "--id") {
      // The id is stored even at a wrong length, but good being false stops the parse.
      good = value.size() == 8;
      options->FirmwareId = value;
    } else if (word == "--oem-key") {
      options->OemKey = value;
    } else if (word == "--oem-key-size") {
      // 0 is refused because an OemKeySize of 0 means the key's own length.
      good = ParseWordNumber(value, 0xFFFF, &number) && number != 0;
      options->OemKeySize = static_cast<uint32_t>(number);
    } else if (word == "--holes") {
      good = ParseWordNumber(value, 0xFFFF, &number);
      options->RomHoles = static_cast<uint16_t>(number);
    } else if (word == "--fault") {
      good = false;
      for (const RomFaultName& fault : kRomFaultNames) {
        if (value == fault.Name) {
          options->Faults |= fault.Fault;
          good = true;
        }
      }
    } else if (word == "--no-slp") {
      options->SlpHoles = false;
    } else if (word == "--no-fid") {
      options->Fid = false;
    } else if (word == "--oa-notify") {
      options->OaNotifyFile = true;
    } else if (word == "--signed") {
      options->SignedHeader = true;
    } else if (word == "--embedded-signed") {
      options->EmbeddedSignedHeader = true;
    } else if (word == "--recovery") {
      options->Recovery = true;
    } else if (word == "--whole-flash") {
      options->WholeFlash = true;
    } else {
      // Unknown words, the file name and the words RunMkrom takes itself among them, go to rest in
      // their order.
      rest->push_back(word);
    }
    if (!good) {
      // The first bad value ends the parse; error names the word and its value.
      return Fail(error, word + " " + value + ": not a value it takes");
    }
  }
  return true;
}
