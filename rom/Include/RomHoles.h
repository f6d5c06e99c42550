// ROM holes rewritten in an image: a new body put into one hole, the holes of
// a ROM file copied into the system's, the system's holes carried into a new
// image, and the blocks that hold them chosen for the block engine. Only
// the images and the hole rows are touched here; the flash patches the
// writes need are queued for the engine's patch walk.
#pragma once

#include "FlashRecords.h"
#include "KivBase.h"
#include "KivStatus.h"
#include "KivUefiTypes.h"
#include "RomLayout.h"

// What a name search among hole rows found.
enum class HoleSearch : u8 { None, Once, Twice };
// The row of the name among count rows (*index: the first); Twice when
// another row has it too.
HoleSearch FindRomHoleByGuid(const RomHoleRecord* rows, u32 count, const EFI_GUID& name, u32* index);

// Whether the name is one of the two SLP hole names.
bool IsSlpHoleName(const EFI_GUID& name);

// The bytes of a hole before its body: the FFS header, and for an SLP hole
// its section header too.
u32 HoleBodyStart(const RomHoleRecord& hole);

// True when the SLP hole's key area (its data after the first 28 bytes) is
// all 0xFF or all 0x00. False for a hole that leaves the image or is
// smaller than its headers.
bool IsSlpKeyAreaBlank(const u8* image, u32 size, const RomHoleRecord& hole);

// For an SLP hole file with the checksum attribute: writes the raw section
// header (length + 4 bytes) in front of where the body goes and sets the
// file's data checksum for the data part as it will be once the body is in
// place. Nothing without the attribute. False, with nothing written, when
// the hole or the body does not fit.
bool FixSlpHoleChecksum(u8* image, u32 size, const u8* body, u32 length, const RomHoleRecord& hole);

// The blocks to rewrite for a hole once its body is written: its data part,
// and the whole file for an SLP hole (its header's checksum changes).
struct HoleRange {
  u32 Offset;
  u32 Size;
};
HoleRange HoleWriteRange(const RomHoleRecord& hole);

// Writes the body into the hole of the image (the system ROM copy) and
// queues its flash patch {hole's file, HasFfsHeader, CheckPlacement}:
//   32  a pointer is missing;
//   190 the hole leaves the image, is smaller than its headers, or the body
//       is longer than the room after them (nothing written);
//   75  an SLP hole whose key area is not blank (nothing written);
//   74  with secureFlash, the queued patches cannot be rewritten by range;
//   34  the patch cannot be queued.
// The SLP hole's section header and checksum are fixed (FixSlpHoleChecksum).
[[nodiscard]] KivStatus UpdateRomHoleInImage(u8* image, u32 size, const u8* body, u32 length, const RomHoleRecord& hole,
                                             bool secureFlash);

// System row i against file row i, for the file's count rows: with replace
// (the image's holes replace the system's) the system row takes the file
// row's place and size; otherwise name and size must agree. Either way its
// PeerOffset becomes the file row's RomOffset. False on a row that does not
// agree (rows before it are paired already).
bool MergeHoleRowsByPosition(RomHoleRecord* system, const RomHoleRecord* file, u32 count, bool replace);

// Under secure flash the layout may not change: row by row, name and size
// agree, else KIV_ERR_ROM_HOLE_REDESIGNED; with wholeUpdate (the whole
// firmware is written too) a row that differs is left out instead. The rows
// that agree are paired (PeerOffset = the file row's RomOffset) and set in
// *paired, bit i for row i.
[[nodiscard]] KivStatus CheckHoleLayout(RomHoleRecord* system, const RomHoleRecord* file, u32 count, bool wholeUpdate,
                                        u16* paired);

// Carried over an update: the system's holes copied into a new image.

// Pairs the file's ROM holes with the system's by name: a file hole goes into
// the system hole of the same name, whose PeerOffset then takes the file
// hole's RomOffset and whose bit is set in *paired. A system hole without a
// partner is left alone (not carried over); so is a file hole. Returns
// KIV_SUCCESS, or KIV_ERR_NCB_MISMATCH when a pair differs in size or either
// side has more than kRomHoleRows holes (nothing is paired then).
[[nodiscard]] KivStatus MergeRomHoleTables(RomHoleRecord* system, u32 systemCount, const RomHoleRecord* file,
                                           u32 fileCount, u16* paired);
// Copies each paired system hole (size bytes of system from its RomOffset)
// into image at its PeerOffset. KIV_SUCCESS, or KIV_ERR_NCB_MISMATCH (nothing
// more copied) for a hole that leaves either image.
[[nodiscard]] KivStatus PreserveRomHoles(u8* image, const u8* system, u32 size, const RomHoleRecord* rows, u16 paired);
// True when either system SLP row is blank: no bytes, or a body after the
// 28-byte header that is all 0xFF or all 0x00 (or lies outside the copy).
bool SlpHolesBlank(const u8* system, u32 size, const RomHoleRecord* rows);
// For each SLP row whose name and size the system and the file share, the
// system's hole into image at the file's offset. Rows outside either image
// are passed over.
void PreserveSlpHoles(u8* image, const u8* system, u32 size, const RomHoleRecord* systemRows,
                      const RomHoleRecord* fileRows);

// Whether the block [StAddr, StAddr + BlockSize) shares a byte with the range.
bool BlockOverlapsRomHole(const BlockInfo& block, u32 offset, u32 size);

// Which sorts of block the selected holes touch.
struct HoleBlockKinds {
  bool Boot;   // type 0
  bool Main;   // type 1
  bool Other;  // any other type
};

// Rewrites the selection whole: each row that overlaps one of the ranges is
// marked, every other row cleared. Returns the summed size of the marked
// rows, a row counted once per range it overlaps; *kinds (when given) gets
// the types of the marked rows.
u32 SelectHoleBlocks(u8* selection, const BlockInfo* rows, u32 rowCount, const HoleRange* ranges, u32 rangeCount,
                     HoleBlockKinds* kinds);

// Copies each chosen hole of the ROM file into the image (the system ROM
// copy): Size bytes from file + PeerOffset to image + at, where at is the
// system RomOffset, or the PeerOffset for a hole in toFileOffset; and queues
// a flash patch {system RomOffset, system Size} for each. chosen: bit i for
// row i (of at most kRomHoleRows rows). 32 for a missing image, 190 for a
// hole that leaves either image (nothing more copied), 34 when a patch
// cannot be queued.
[[nodiscard]] KivStatus CopyFileRomHoles(u8* image, u32 size, const u8* file, u32 fileSize, const RomHoleRecord* rows,
                                         u32 count, u16 chosen, u16 toFileOffset);

// Writes one body after the FFS header of each chosen system hole and queues
// its patch: 32 for a missing pointer, 190 for a hole too small for the body
// or one that leaves the image, 74 with secureFlash when the patches cannot
// be rewritten by range, 34 when a patch cannot be queued. Nothing is
// written for a hole that fails, nor for those after it.
[[nodiscard]] KivStatus WriteRomHoleBody(u8* image, u32 size, const u8* body, u32 length, const RomHoleRecord* rows,
                                         u32 count, u16 chosen, bool secureFlash);
