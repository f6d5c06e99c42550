// The Tallow image file: a 16-byte header, a text table of the update's
// modules and the signed update packages behind it. The file is checked
// whole before anything of it is used: the header's offsets, the checksum,
// every table line and every package must lie inside the file, so no later
// step reads outside it. The pure functions work on a view of the file; the
// run's functions keep what they find in the mode's run state
// (TallowImageState) until ResetTallowImageState.
#pragma once

#include "ByteReader.h"
#include "FlashRecords.h"
#include "KivStatus.h"
#include "TallowRecords.h"

// ---------------------------------------------------------------------------
// Pure steps over the file's bytes

// The header when the file is long enough to hold one and its signature
// matches; false otherwise (also for a TableEnd of 0).
[[nodiscard]] bool ReadTallowImageHeader(ByteReader file, TallowImageHeader* header);

// True when TableEnd lies inside the file at or after the header and the
// table's bytes sum, with kTallowChecksumBase, to the header's Checksum.
[[nodiscard]] bool CheckTallowTable(ByteReader file, const TallowImageHeader& header);

// One module line (without its "\n") into a zeroed row: blank-separated
// Type, NAME (upper-cased) and Count, each taken when a blank follows it,
// and the text after the line's last ";" (without a trailing carriage
// return) as Description. False for a line longer than kTallowLineMax, a
// NAME longer than its field, or a Type or Count that does not fit its
// field (never wrapped).
[[nodiscard]] bool ParseTallowModuleLine(const char* line, u32 length, TallowModuleRow* row);

// The table's module rows, after the title line: lines of at least 2
// characters, in order, with FirstPackage, Selected 0 and Present 1. False
// (nothing allocated) for a NUL in the table, a line that
// ParseTallowModuleLine refuses, a
// table without a module line, package numbers past u16, or no memory. The
// rows are MemAlloc'd; the caller frees them.
[[nodiscard]] bool ParseTallowModuleTable(ByteReader file, u32 tableEnd, TallowModuleRow** rows, u32* rowCount);

// Walks total packages from tableEnd: true when each lies wholly inside the
// file (header, script, data and certificate), its sizes summed in 64 bits,
// each begins as a package header does (IsTallowPackageLead), and the last
// ends where the file ends.
// entries, when not null, takes one row per package.
[[nodiscard]] bool WalkTallowPackages(ByteReader file, u32 tableEnd, u32 total, TallowPackageEntry* entries);

// The DataSize of a package the walk accepted.
u32 TallowPackageDataSize(ByteReader file, const TallowPackageEntry& entry);

// RegionStart and RegionSize of the type 1 rows, their data laid one after
// the other; the other rows keep 0 and 0. False when the regions pass 4 GiB.
[[nodiscard]] bool MapTallowRowRegions(ByteReader file, const TallowPackageEntry* entries, TallowModuleRow* rows,
                                       u32 rowCount);

// BlockType and OptionWord of every row from the firmware's block table:
// each type 1 row takes the type of the first block wholly inside its
// region, later blocks matching only later rows; the word follows the type
// ("/B", "/P", "/N", "/K", "/OA", or none). Other rows take their NAME.
void AssignTallowRowWords(const BlockInfo* blocks, u32 blockCount, TallowModuleRow* rows, u32 rowCount);

// The platform's module order: byte i of flow is the new position of row
// i. Applied only when flow is one distinct position below rowCount per row;
// false (rows unchanged) otherwise, which counts as no order at all.
[[nodiscard]] bool ReorderTallowRows(const u8* flow, u32 flowSize, TallowModuleRow* rows, u32 rowCount);

// The text of a UCS-2 variable: the low byte of each character, up to the
// first NUL or the data's end, into text of textSize bytes (terminated).
// Characters that do not fit are dropped.
void TallowVariableText(const u8* data, u32 size, char* text, u32 textSize);

// The non-BIOS-area list: a row whose NAME is in the text and followed, one
// separator on, by "0" is dropped (Selected and Present 0); a row not named
// is present. The skip list (upper-cased by the caller): every named row is
// not present.
void ApplyTallowNonBiosText(const char* text, TallowModuleRow* rows, u32 rowCount);
void ApplyTallowSkipText(const char* text, TallowModuleRow* rows, u32 rowCount);

// The plain firmware image: the data sections of the packages of the rows
// before the first type 9 row (all rows when there is none), in order. Null
// without memory or for an image of no data.
u8* ConcatTallowFirmwareData(ByteReader file, const TallowPackageEntry* entries, const TallowModuleRow* rows,
                             u32 rowCount, u32* size);

// ---------------------------------------------------------------------------
// The run's image

struct TallowImageState {
  const char* ImageName;  // argument 1, or the built-in image's pseudo name
  TallowImageHeader Header;
  TallowModuleRow* Rows;
  u32 RowCount;
  TallowPackageEntry* Packages;
  u32 PackageCount;
  u8* FirmwareImage;  // BuildTallowFirmwareImage's result, kept until exit
  u32 FirmwareImageSize;
};
extern TallowImageState gTallowImage;

// Frees the rows and the package table and forgets the image (the end of
// the Tallow run); the plain firmware image stays until exit.
void ResetTallowImageState();
// Also frees the plain firmware image: tests and exit.
void FreeTallowImageState();

// The file named by gTallowImage.ImageName, or the built-in image for its
// pseudo name; false when it cannot be had, or when it is larger than a ROM
// file may be (LoadRomSizedFile: refused by its length, unread).
[[nodiscard]] bool LoadTallowFile(ByteReader* file);

// Loads the file and copies its header: its TableEnd when the signature
// matches and TableEnd is nonzero, 0 when the file is missing, too short
// for a header or not a Tallow image.
u32 CheckTallowImageHeader(TallowImageHeader* header);

// Checksum, table, rows and packages: the total package count, or 0 for a
// missing or damaged image (the run then ends with
// KIV_ERR_TALLOW_UNKNOWN_OPTION). Then MapTallowModuleRegions.
u32 LoadTallowModuleTable(u32 tableEnd);

// The package table of the run state.
void IndexTallowPackages(u32 tableEnd, u32 total);

// Regions of the type 1 rows, AssignTallowOptionWords, BuildTallowOptionTable.
void MapTallowModuleRegions(u32 tableEnd, u32 total);
void AssignTallowOptionWords();

// The platform's module order ("ZORTallowFlashFlow"): 1 when applied; 0
// when the variable is missing or not a permutation of the rows, and every
// type 9 row is then not present.
u8 ApplyTallowFlashFlow();
// The non-BIOS-area and skip lists. Returns 1.
u8 ApplyTallowSkipLists();

// The plain firmware image of the file into gTallowImage, replacing any
// earlier one; none for a file that does not check.
void BuildTallowFirmwareImage();

// The ROM-file checks of the Tallow mode, once per run: the firmware's
// report, the EC checks (unless "/JBC"), the system ROM layout and what the
// region items need of it, the ROM file (for a Tallow image, the plain
// firmware image built from its packages), then the size, split, region,
// FFS checksum and firmware-id checks. KIV_SUCCESS, KIV_ERR_BIOS_REPORT,
// KIV_ERR_TOO_MANY_NCB, KIV_ERR_BIOS_CHECKSUM, KIV_ERR_ROM_SIZE_MISMATCH
// (also for a Tallow image whose type 1 rows hold more firmware than the
// flash), or the status of a step it calls. name null: the run
// has no ROM file (an OEM-activation word stands in its place) and none is
// loaded.
[[nodiscard]] KivStatus LoadAndVerifyRomFile(const char* name, u32 tableEnd);
