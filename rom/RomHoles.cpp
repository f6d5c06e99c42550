// ROM holes rewritten in an image or carried into a new one, and the blocks
// that hold them.
#include "RomHoles.h"

#include <string.h>

#include "ByteReader.h"
#include "FlashEngine.h"
#include "KivString.h"
#include "OsServices.h"
#include "RomRecords.h"
#include "UpdateFlow.h"

namespace {

// SLP hole bodies begin behind both the FFS file header and one section header. Other holes begin
// behind the file header alone (see HoleBodyStart).
constexpr u32 kSlpBodyStart = kFfsFileHeaderSize + kFfsSectionHeaderSize;

bool SameName(const EFI_GUID& a, const EFI_GUID& b) { return memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

// An area is blank when all of its bytes are 0xFF or all of them are 0x00.
bool IsBlank(const ByteReader& area) {
  const u32 length = static_cast<u32>(area.Size());
  return AllBytesAre(area.Data(), length, 0xFF) || AllBytesAre(area.Data(), length, 0x00);
}

// The SLP hole's key area: its data after the file and section headers.
// False for a hole that leaves the image or is smaller than its headers.
bool SlpKeyArea(const u8* image, u32 size, const RomHoleRecord& hole, ByteReader* key) {
  // The size test runs first so that hole.Size - kSlpBodyStart cannot wrap. The offset is widened
  // to 64 bits so that RomOffset plus the headers cannot overflow before Sub checks the range.
  return hole.Size >= kSlpBodyStart &&
         ByteReader(image, size).Sub(u64{hole.RomOffset} + kSlpBodyStart, hole.Size - kSlpBodyStart, key);
}

// The system's length bytes at from become the image's bytes at to (both of
// size bytes); false, with nothing copied, when either range leaves them.
bool CopyHoleBytes(u8* image, const u8* system, u32 size, u32 from, u32 to, u32 length) {
  return ByteReader(image, size).Contains(to, length) && ByteReader(system, size).ReadBytes(from, image + to, length);
}

// The room for a body: the hole inside the image and at least its headers.
bool BodyFits(u32 size, const RomHoleRecord& hole, u32 length) {
  // The tests run in this order so that hole.Size - start is computed only when it cannot wrap.
  // For example, a 0x40-byte hole whose body starts 0x10 in takes bodies of at most 0x30 bytes.
  const u32 start = HoleBodyStart(hole);
  return hole.Size >= start && length <= hole.Size - start && u64{hole.RomOffset} + hole.Size <= size;
}

// Queues the patch of one hole file; KIV_ERR_OUT_OF_MEMORY when it cannot.
KivStatus QueueHolePatch(u32 offset, u32 size) {
  // The record comes from MemAlloc and is passed to AddFlashPatch, whose status is returned as it
  // is. It marks the range as an FFS file whose placement is to be checked.
  auto* patch = static_cast<FlashPatch*>(MemAlloc(sizeof(FlashPatch)));
  if (patch == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  patch->Offset = offset;
  patch->Size = size;
  patch->HasFfsHeader = 1;
  patch->CheckPlacement = 1;
  return AddFlashPatch(patch);
}

KivStatus ValidateIfSecure(const u8* image, bool secureFlash) {
  // With secure flash on, a 0 from ValidateFlashPatches becomes KIV_ERR_PLATFORM_DATA_ALIGNMENT.
  // With it off, the patches are not validated here at all.
  return secureFlash && ValidateFlashPatches(image) == 0 ? KIV_ERR_PLATFORM_DATA_ALIGNMENT : KIV_SUCCESS;
}

}  // namespace

// Returns None, or Once with *index set to the match, or Twice as soon as a second match appears
// (leaving *index at the first). A null rows or a zero count gives None and leaves *index
// untouched.
HoleSearch FindRomHoleByGuid(const RomHoleRecord* rows, u32 count, const EFI_GUID& name, u32* index) {
  HoleSearch found = HoleSearch::None;
  for (u32 i = 0; rows != nullptr && i < count; i++) {
    if (!SameName(rows[i].Name, name)) {
      continue;
    }
    if (found != HoleSearch::None) {
      return HoleSearch::Twice;
    }
    found = HoleSearch::Once;
    *index = i;
  }
  return found;
}

bool IsSlpHoleName(const EFI_GUID& name) {
  // Only the first two entries of kSlpHoleGuids are compared.
  return SameName(name, kSlpHoleGuids[0]) || SameName(name, kSlpHoleGuids[1]);
}

u32 HoleBodyStart(const RomHoleRecord& hole) { return IsSlpHoleName(hole.Name) ? kSlpBodyStart : kFfsFileHeaderSize; }

bool IsSlpKeyAreaBlank(const u8* image, u32 size, const RomHoleRecord& hole) {
  ByteReader key;
  return SlpKeyArea(image, size, hole, &key) && IsBlank(key);
}

// Rewrites the SLP hole's raw section header for a body of length bytes and moves the file
// checksum to match the new data. It must run before the body is copied in, because before is
// summed over the old bytes.
bool FixSlpHoleChecksum(u8* image, u32 size, const u8* body, u32 length, const RomHoleRecord& hole) {
  RomFileHeader header;
  if (image == nullptr || body == nullptr || hole.Size < kSlpBodyStart || length > hole.Size - kSlpBodyStart ||
      !ByteReader(image, size).Read(hole.RomOffset, &header) ||
      !ByteReader(image, size).Contains(hole.RomOffset, hole.Size)) {
    return false;
  }
  // A file without the checksum attribute keeps its checksum and its old section header: nothing
  // is written.
  if ((header.Attributes & kFfsAttributeChecksum) == 0) {
    return true;
  }
  u8* data = image + hole.RomOffset + kFfsFileHeaderSize;
  const u32 dataSize = hole.Size - kFfsFileHeaderSize;
  const u8 before = Checksum8(data, dataSize);
  // The section size counts its own header and is stored little-endian in three bytes, so 0x012345
  // becomes 45 23 01.
  const u32 sectionSize = length + kFfsSectionHeaderSize;
  const RomSectionHeader section = {
      .Size = {static_cast<u8>(sectionSize), static_cast<u8>(sectionSize >> 8), static_cast<u8>(sectionSize >> 16)},
      .Type = kSectionTypeRaw};
  memcpy(data, &section, sizeof section);
  // The sum of the data part as it will be: the section header, the body,
  // and whatever the body leaves of the old bytes behind it.
  const u32 tail = dataSize - kFfsSectionHeaderSize - length;
  const u8 after = static_cast<u8>(Checksum8(&section, sizeof section) + Checksum8(body, length) +
                                   Checksum8(data + kFfsSectionHeaderSize + length, tail));
  // Moving the checksum by before - after (mod 256) keeps checksum plus data sum unchanged. For
  // example, an old checksum of 0x10 with before 0x30 and after 0x50 gives 0x10 + 0x30 - 0x50 =
  // 0xF0.
  header.FileChecksum = static_cast<u8>(header.FileChecksum + before - after);
  memcpy(image + hole.RomOffset, &header, sizeof header);
  return true;
}

HoleRange HoleWriteRange(const RomHoleRecord& hole) {
  // SLP holes, and holes too small for a file header, are written whole. Other holes are written
  // from behind their file header, so the header's bytes stay out of the range.
  if (IsSlpHoleName(hole.Name) || hole.Size < kFfsFileHeaderSize) {
    return {hole.RomOffset, hole.Size};
  }
  return {hole.RomOffset + kFfsFileHeaderSize, hole.Size - kFfsFileHeaderSize};
}

// The steps run in this order: size check, SLP key check, patch queued, placement check, checksum
// fix, body copy. A refusal at the placement check leaves the patch queued but the image as it
// was.
KivStatus UpdateRomHoleInImage(u8* image, u32 size, const u8* body, u32 length, const RomHoleRecord& hole,
                               bool secureFlash) {
  if (image == nullptr || body == nullptr) {
    return KIV_ERR_MEMORY_MANAGER;
  }
  if (!BodyFits(size, hole, length)) {
    return KIV_ERR_ROM_HOLE_MISMATCH;
  }
  const bool slp = IsSlpHoleName(hole.Name);
  // Checked before anything changes, so that a refusal leaves the image as
  // it was.
  if (slp && !IsSlpKeyAreaBlank(image, size, hole)) {
    return KIV_ERR_SLP_KEY_NOT_EMPTY;
  }
  if (const KivStatus queued = QueueHolePatch(hole.RomOffset, hole.Size); queued != KIV_SUCCESS) {
    return queued;
  }
  // Placement looks at the area as it is before the body goes in.
  if (const KivStatus placed = ValidateIfSecure(image, secureFlash); placed != KIV_SUCCESS) {
    return placed;
  }
  if (slp) {
    (void)FixSlpHoleChecksum(image, size, body, length, hole);
  }
  // The body goes behind the headers HoleBodyStart reports, only after the SLP fix has summed the
  // old bytes.
  memcpy(image + hole.RomOffset + HoleBodyStart(hole), body, length);
  return KIV_SUCCESS;
}

// Pairs rows by index, up to count and kRomHoleRows. With replace, each system row takes the file
// row's size and offset. Otherwise a difference in name or size returns false, and the rows before
// it keep the PeerOffset already set.
bool MergeHoleRowsByPosition(RomHoleRecord* system, const RomHoleRecord* file, u32 count, bool replace) {
  for (u32 i = 0; i < count && i < kRomHoleRows; i++) {
    if (replace) {
      system[i].Size = file[i].Size;
      system[i].RomOffset = file[i].RomOffset;
    } else if (!SameName(system[i].Name, file[i].Name) || system[i].Size != file[i].Size) {
      return false;
    }
    system[i].PeerOffset = file[i].RomOffset;
  }
  return true;
}

// Bit i of *paired is set for each row i whose name and size match, so matches at rows 0 and 2
// give 0b101. On a whole update mismatched rows are skipped unpaired; otherwise the first mismatch
// ends the check, and earlier rows keep their new peers.
KivStatus CheckHoleLayout(RomHoleRecord* system, const RomHoleRecord* file, u32 count, bool wholeUpdate, u16* paired) {
  *paired = 0;
  for (u32 i = 0; i < count && i < kRomHoleRows; i++) {
    if (!SameName(system[i].Name, file[i].Name) || system[i].Size != file[i].Size) {
      if (wholeUpdate) {
        continue;
      }
      return KIV_ERR_ROM_HOLE_REDESIGNED;
    }
    // The file's hole is read from where the file has it, wherever that is.
    system[i].PeerOffset = file[i].RomOffset;
    *paired = static_cast<u16>(*paired | 1u << i);
  }
  return KIV_SUCCESS;
}

// Both ranges are half-open and compared in 64 bits so that the ends cannot wrap. A block at
// 0x1000 of 0x1000 bytes does not overlap a hole starting at 0x2000. An empty block or an empty
// hole overlaps nothing.
bool BlockOverlapsRomHole(const BlockInfo& block, u32 offset, u32 size) {
  if (block.BlockSize == 0 || size == 0) {
    return false;
  }
  return u64{block.StAddr} < u64{offset} + size && u64{offset} < u64{block.StAddr} + block.BlockSize;
}

// selection[r] becomes 1 for each block that meets any range. A block's size is added once per
// range it meets, so a block under two ranges counts twice. The kinds flags are only ORed in,
// never cleared here.
u32 SelectHoleBlocks(u8* selection, const BlockInfo* rows, u32 rowCount, const HoleRange* ranges, u32 rangeCount,
                     HoleBlockKinds* kinds) {
  u32 total = 0;
  for (u32 r = 0; rows != nullptr && r < rowCount; r++) {
    selection[r] = 0;
    for (u32 h = 0; h < rangeCount; h++) {
      if (!BlockOverlapsRomHole(rows[r], ranges[h].Offset, ranges[h].Size)) {
        continue;
      }
      selection[r] = 1;
      total += rows[r].BlockSize;
      if (kinds != nullptr) {
        kinds->Boot |= rows[r].Type == kBlockTypeBoot;
        kinds->Main |= rows[r].Type == kBlockTypeMain;
        kinds->Other |= rows[r].Type != kBlockTypeBoot && rows[r].Type != kBlockTypeMain;
      }
    }
  }
  return total;
}

KivStatus CopyFileRomHoles(u8* image, u32 size, const u8* file, u32 fileSize, const RomHoleRecord* rows, u32 count,
                           u16 chosen, u16 toFileOffset) {
  if (image == nullptr || file == nullptr || rows == nullptr) {
    return KIV_ERR_MEMORY_MANAGER;
  }
  const ByteReader source(file, fileSize);
  for (u32 i = 0; i < count && i < kRomHoleRows; i++) {
    if ((chosen >> i & 1) == 0) {
      continue;
    }
    const RomHoleRecord& row = rows[i];
    // Bit i of toFileOffset places the hole at the file's offset instead of the system's. The
    // bytes always come from the file at PeerOffset, and the patch always covers RomOffset.
    const u32 at = (toFileOffset >> i & 1) != 0 ? row.PeerOffset : row.RomOffset;
    // When this mismatch is returned, the holes before this one are already copied and queued.
    if (!ByteReader(image, size).Contains(at, row.Size) || !source.Contains(row.PeerOffset, row.Size)) {
      return KIV_ERR_ROM_HOLE_MISMATCH;
    }
    if (const KivStatus queued = QueueHolePatch(row.RomOffset, row.Size); queued != KIV_SUCCESS) {
      return queued;
    }
    // memmove lets the source and destination ranges overlap.
    memmove(image + at, file + row.PeerOffset, row.Size);
  }
  return KIV_SUCCESS;
}

// Writes the same body into each chosen hole, behind that hole's body start. Unlike
// UpdateRomHoleInImage, it neither checks SLP key areas nor fixes SLP checksums.
KivStatus WriteRomHoleBody(u8* image, u32 size, const u8* body, u32 length, const RomHoleRecord* rows, u32 count,
                           u16 chosen, bool secureFlash) {
  if (image == nullptr || body == nullptr || rows == nullptr) {
    return KIV_ERR_MEMORY_MANAGER;
  }
  for (u32 i = 0; i < count && i < kRomHoleRows; i++) {
    if ((chosen >> i & 1) == 0) {
      continue;
    }
    const RomHoleRecord& row = rows[i];
    if (!BodyFits(size, row, length)) {
      return KIV_ERR_ROM_HOLE_MISMATCH;
    }
    if (const KivStatus queued = QueueHolePatch(row.RomOffset, row.Size); queued != KIV_SUCCESS) {
      return queued;
    }
    // The placement check runs for each hole after its patch is queued and before its body goes
    // in.
    if (const KivStatus placed = ValidateIfSecure(image, secureFlash); placed != KIV_SUCCESS) {
      return placed;
    }
    memcpy(image + row.RomOffset + HoleBodyStart(row), body, length);
  }
  return KIV_SUCCESS;
}

// Each file row claims the first system row of the same name not yet claimed, so duplicate names
// pair in order. A size difference returns KIV_ERR_NCB_MISMATCH before any PeerOffset changes.
// File rows with no system row are ignored.
KivStatus MergeRomHoleTables(RomHoleRecord* system, u32 systemCount, const RomHoleRecord* file, u32 fileCount,
                             u16* paired) {
  *paired = 0;
  if (systemCount > kRomHoleRows || fileCount > kRomHoleRows) {
    return KIV_ERR_NCB_MISMATCH;
  }
  u16 found = 0;
  for (u32 j = 0; j < fileCount; j++) {
    for (u32 i = 0; i < systemCount; i++) {
      if ((found >> i & 1) != 0 || !SameName(system[i].Name, file[j].Name)) {
        continue;
      }
      if (system[i].Size != file[j].Size) {
        return KIV_ERR_NCB_MISMATCH;
      }
      found = static_cast<u16>(found | 1u << i);
      break;
    }
  }
  // Only a complete merge moves the peers.
  for (u32 j = 0; j < fileCount; j++) {
    for (u32 i = 0; i < systemCount; i++) {
      // This pass repeats the first pass's choice, so each file row lands on the same system row
      // it claimed there.
      if ((found >> i & 1) != 0 && SameName(system[i].Name, file[j].Name) && (*paired >> i & 1) == 0) {
        system[i].PeerOffset = file[j].RomOffset;
        *paired = static_cast<u16>(*paired | 1u << i);
        break;
      }
    }
  }
  return KIV_SUCCESS;
}

// For each paired row, copies the system's bytes at RomOffset into the image at PeerOffset. The
// first range that leaves the buffers stops the loop, with the earlier holes already copied.
KivStatus PreserveRomHoles(u8* image, const u8* system, u32 size, const RomHoleRecord* rows, u16 paired) {
  for (u32 i = 0; i < kRomHoleRows; i++) {
    const RomHoleRecord& row = rows[i];
    if ((paired >> i & 1) != 0 && !CopyHoleBytes(image, system, size, row.RomOffset, row.PeerOffset, row.Size)) {
      return KIV_ERR_NCB_MISMATCH;
    }
  }
  return KIV_SUCCESS;
}

// True as soon as any of the kSlpHoleRows key areas is blank or cannot be read. False only when
// every one of them holds data.
bool SlpHolesBlank(const u8* system, u32 size, const RomHoleRecord* rows) {
  for (u32 r = 0; r < kSlpHoleRows; r++) {
    ByteReader key;
    if (!SlpKeyArea(system, size, rows[r], &key) || IsBlank(key)) {
      return true;
    }
  }
  return false;
}

// For each matching pair, copies the whole hole file from the system at its own offset to the
// image at the file's offset. A failed copy is ignored.
void PreserveSlpHoles(u8* image, const u8* system, u32 size, const RomHoleRecord* systemRows,
                      const RomHoleRecord* fileRows) {
  for (u32 r = 0; r < kSlpHoleRows; r++) {
    const RomHoleRecord& own = systemRows[r];
    const RomHoleRecord& other = fileRows[r];
    // A pair that does not match, or leaves an image, is left as the file has it.
    if (SameName(own.Name, other.Name) && own.Size == other.Size) {
      (void)CopyHoleBytes(image, system, size, own.RomOffset, other.RomOffset, other.Size);
    }
  }
}
