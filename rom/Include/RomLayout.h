// The model of the machine's flash contents: the block table grouped into
// typed runs, the one whole-flash read into the system ROM copy, the
// firmware volumes, ROM holes and "$FID" records found in that copy, the EC
// information block of the E0000h segment and the firmware-password step
// before flashing.
//
// The volume locator, the hole scan and the "$FID" search take any image
// with its size, so the ROM file side uses them too. Every byte of an image,
// of the E0000h segment and of a firmware answer is read through a
// ByteReader over the bytes the caller says it holds: a walk never leaves
// them, and every length it reads bounds the next step before it is used.
#pragma once

#include "ItemList.h"
#include "KivBase.h"
#include "KivStatus.h"
#include "KivUefiTypes.h"
#include "RomRecords.h"

// ---------------------------------------------------------------------------
// Records read from images and from the E0000h segment

// The part of a firmware volume header the walks read.
struct __attribute__((packed)) FvHeaderPrefix {
  u8 ZeroVector[16];        // 0
  EFI_GUID FileSystemGuid;  // 16
  u64 FvLength;             // 32 (the low 32 bits are used)
  u32 Signature;            // 40 "_FVH"
  u32 Attributes;           // 44
  u16 HeaderLength;         // 48
  u16 Checksum;             // 50
  u16 ExtHeaderOffset;      // 52
  u8 Reserved;              // 54
  u8 Revision;              // 55
  u8 FirstBlockMap[8];      // 56
};
static_assert(sizeof(FvHeaderPrefix) == 64);
static_assert(offsetof(FvHeaderPrefix, FileSystemGuid) == 16);
static_assert(offsetof(FvHeaderPrefix, FvLength) == 32);
static_assert(offsetof(FvHeaderPrefix, Signature) == 40);
static_assert(offsetof(FvHeaderPrefix, HeaderLength) == 48);
static_assert(offsetof(FvHeaderPrefix, Revision) == 55);

inline constexpr u32 kFvSignatureOffset = offsetof(FvHeaderPrefix, Signature);
// The header up to the block map: a shorter HeaderLength is not a volume's.
inline constexpr u32 kFvFixedHeaderSize = offsetof(FvHeaderPrefix, FirstBlockMap);

inline constexpr u64 kEcSegmentBase = 0xE0000;
inline constexpr u32 kEcSegmentSize = 0xFFFF;

// ---------------------------------------------------------------------------
// Layout

// Block types of the block table that the update regions name.
inline constexpr u8 kBlockTypeBoot = 0;
inline constexpr u8 kBlockTypeMain = 1;
inline constexpr u8 kBlockTypeNvram = 2;
inline constexpr u8 kBlockTypeEc = 3;
// The top-swap backups of the boot block, the main block and NVRAM.
inline constexpr u8 kBlockTypeBootBackup = 4;
inline constexpr u8 kBlockTypeMainBackup = 5;
inline constexpr u8 kBlockTypeNvramBackup = 6;

struct LayoutRun {
  u8 Type;
  u16 FirstBlock;  // table index of its first block
  u16 LastBlock;
  u32 Start;  // StAddr of the first block
  u32 Size;   // sum of its blocks' sizes
};

struct NcbRun {
  u8 Type;
  u32 Start;  // kNcbUnset while the row is unset
  u32 Size;
};

inline constexpr u32 kNcbRunRows = 16;
inline constexpr u32 kNcbUnset = 0xFFFFFFFF;
inline constexpr u32 kNoEcBlock = 0xFFFFFF;

// The nine run lists.
enum class LayoutGroup : u8 { Boot, Main, Nvram, Type6, Ec, NonCritical, OemActivation, FaultTolerance, All };
inline constexpr u32 kLayoutGroups = 9;

// Constructs the lists and clears the model (the global item's parse step).
void InitSystemRomLayout();
// Empties the lists, frees the ROM copy and the "$FID" copy, clears the
// model (the global end item, and the reset list).
void ResetSystemRomLayout();

// Builds once from the block table. KIV_SUCCESS, or KIV_ERR_OUT_OF_MEMORY
// when a run cannot be filed (the layout stays unbuilt).
[[nodiscard]] KivStatus BuildSystemRomLayout();

// Each getter builds first when needed; past the end of a list, 0.
u32 GetLayoutRunCount(LayoutGroup group);
// Null past the end.
const LayoutRun* GetLayoutRun(LayoutGroup group, u32 index);

u32 GetAllRunCount();
u32 GetAllRunStart(u32 index);
u32 GetAllRunSize(u32 index);
u8 GetAllRunType(u32 index);
u32 GetBootBlockRunCount();
u32 GetBootBlockRunStart(u32 index);
u32 GetBootBlockRunSize(u32 index);
u16 GetBootBlockRunFirstBlock(u32 index);
u32 GetMainBlockRunCount();
u32 GetMainBlockRunStart(u32 index);
u32 GetMainBlockRunSize(u32 index);
u16 GetMainBlockRunFirstBlock(u32 index);
u32 GetNvramRunCount();
u32 GetNvramRunStart(u32 index);
u32 GetNvramRunSize(u32 index);
u16 GetNvramRunFirstBlock(u32 index);
u32 GetType6RunCount();
u32 GetType6RunStart(u32 index);
u32 GetType6RunSize(u32 index);
u32 GetEcRunCount();
u32 GetEcRunStart(u32 index);
u32 GetEcRunSize(u32 index);
u32 GetOaRunCount();
u32 GetOaRunStart(u32 index);
u32 GetOaRunSize(u32 index);
u32 GetLayoutTotalSize();
u8 HasEcBlock();
u8 HasOaBlock();
// Reads the flag without building.
u8 HasFtBackupBlock();
// Rows of the NcbRun table. A 17th change of non-critical type opens no
// row: its blocks are left out of the table.
u32 GetNcbRunCount();
u8 GetNcbRunType(u32 index);
u32 GetNcbRunSize(u32 index);
u32 GetNcbRunStart(u32 index);

// Start of the first type-3 block (kNoEcBlock when none) and the summed
// size of all type-3 blocks; true when either was found.
bool GetEcBlockRange(u32* start, u32* size);

// ---------------------------------------------------------------------------
// System ROM copy

// The copy, read on the first call (and again after a failed read); null
// only when it cannot be allocated. The caller checks
// GetSystemRomReadStatus.
u8* GetSystemRomImage();
KivStatus GetSystemRomReadStatus();
// For when the firmware has rewritten the flash behind the copy: the next
// GetSystemRomImage reads the flash again, and its firmware id is looked for
// again. True when a copy had been read (the caller finds its holes again
// once it is read).
bool ForgetSystemRomImage();
// Bytes the copy holds (gRomSize when it was allocated).
u32 GetSystemRomSize();
// Reads the whole flash into buffer (gRomSize bytes) with the "Reading
// flash" line, then selects the system ROM id from it. KIV_SUCCESS,
// KIV_ERR_OUT_OF_MEMORY for a null buffer, or KIV_ERR_FLASH_READ.
[[nodiscard]] KivStatus ReadSystemRom(u8* buffer);

// ---------------------------------------------------------------------------
// Volumes and holes

struct FirmwareVolumeRecord {
  u32 Offset;  // of the volume header in the image
  u32 Length;  // low 32 bits of FvLength
  u32 HeaderLength;
};
using FirmwareVolumeList = ItemList<FirmwareVolumeRecord>;

// The first volume whose file-system GUID lies at or after searchStart.
// Candidates whose lengths do not describe a volume inside the image
// (FvLength 0, a HeaderLength below the fixed header or beyond FvLength, or
// an end past the image) are passed over.
[[nodiscard]] bool FindFirmwareVolume(const u8* image, u32 size, u32 searchStart, FirmwareVolumeRecord* volume);
// Appends each volume found, the next search starting at its end. True when
// a volume was listed, also one that ends at the image's end; false when
// none was, or when a record cannot be allocated.
[[nodiscard]] bool CollectFirmwareVolumes(const u8* image, u32 size, FirmwareVolumeList* list);
// The system ROM's volumes, filled by FindSystemRomHoles.
FirmwareVolumeList* GetSystemVolumeList();

enum : u32 { ROM_HOLE_NONE = 0, ROM_HOLE = 1, SLP_HOLE = 2 };

struct RomHoleRecord {
  EFI_GUID Name;
  u32 PeerOffset;  // of the same hole in the other image, 0 until merged
  u32 RomOffset;   // of the FFS file, header included
  u32 Size;        // FFS size, 24 bits
  u32 Kind;        // ROM_HOLE or SLP_HOLE
};

inline constexpr u32 kRomHoleRows = 16;
inline constexpr u32 kSlpHoleRows = 2;
// The 32-row table: rows 0-15 the system's holes, 16-31 the ROM file's.
RomHoleRecord* GetRomHoleTable();
inline constexpr u32 kFileRomHoleFirstRow = kRomHoleRows;
// The two SLP rows of the system and of the ROM file.
RomHoleRecord* GetSystemSlpHoleTable();
RomHoleRecord* GetFileSlpHoleTable();

// ROM_HOLE for the 16 ROM-hole names, SLP_HOLE for the two SLP names, else
// ROM_HOLE_NONE.
u8 RomHoleKind(const EFI_GUID& name);
// RomHoleKind, and the run's SLP flag set for an SLP name.
u8 MatchRomHoleGuid(const EFI_GUID& name);
// The name of hole n (0-15) of the firmware's numbering.
EFI_GUID RomHoleGuid(u32 n);

inline constexpr u32 kCutHoleRows = 4;

// Where a scan puts the holes it meets, in order: the first kRomHoleRows
// ROM holes (all of them counted) and the first kSlpHoleRows SLP holes.
struct RomHoleScan {
  RomHoleRecord* Holes;       // kRomHoleRows rows
  u32 HoleCount;              // every ROM hole met, stored or not
  RomHoleRecord* Slp;         // kSlpHoleRows rows
  u32 SlpCount;               // stored
  bool OaNotifyFile = false;  // the OEM activation notify file was met
  // Hole files that run past their volume: none of its files, so no holes
  // of the scan, but bytes of a hole all the same. The first kCutHoleRows,
  // each with the part of it that lies inside the image; all counted.
  RomHoleRecord Cut[kCutHoleRows] = {};
  u32 CutCount = 0;
};

// Walks the volumes of [start, start + length) of an image of imageSize
// bytes and adds their holes' FFS files to the scan. Every file of every
// volume is looked at: the SLP holes behind a 16th ROM hole are found, and
// ROM holes past the 16th are counted. A file that runs past its volume
// ends the volume's walk and is not taken; a hole's such file is noted in
// the scan's Cut rows.
void ScanVolumesForRomHoles(const u8* image, u32 imageSize, u32 start, u32 length, RomHoleScan* scan);

// Refills the volume list from the image and scans each volume: ROM holes
// into holes (the first kRomHoleRows stored, all of them counted), SLP holes
// into slp (at most kSlpHoleRows). Returns the scan; the run's state is not
// touched, so that any image can be scanned.
RomHoleScan CollectRomHoles(const u8* image, u32 size, FirmwareVolumeList* volumes, RomHoleRecord* holes,
                            RomHoleRecord* slp);
// What a scan of the system's or the ROM file's image tells the run: that
// an SLP hole exists, that the notify file is there.
void NoteRomHoleScan(const RomHoleScan& scan);

// The system ROM's holes (image holds GetLayoutTotalSize bytes). True when
// the holes and the NcbRun rows together are at most 16 and there is at
// least one of them.
[[nodiscard]] bool FindSystemRomHoles(const u8* image);
// Holes found, including those beyond the 16 stored rows.
u32 GetSystemRomHoleCount();
u8 SystemHasSlpHoles();
// The system's hole files that run past their volume (RomHoleScan's Cut):
// the stored rows, and in *count every one found.
const RomHoleRecord* GetSystemCutHoles(u32* count);
u8 HasOaNotifyFile();

// ---------------------------------------------------------------------------
// Firmware id

struct SystemRomId {
  EFI_GUID FirmwareGuid;
  char FirmwareId[9];
};

inline constexpr u32 kFidCandidateRows = 8;
enum : u8 { FID_CHOSEN = 0, FID_NOT_CHOSEN = 255 };

struct FidCandidate {
  EFI_GUID FirmwareGuid;
  char FirmwareId[9];  // 8 characters and a terminator
  u32 Offset;          // flash offset of its "$FID"
  u8 State;            // FID_CHOSEN or FID_NOT_CHOSEN
};

// The most bytes a "$FID" record may have.
inline constexpr u32 kFidRecordMaxSize = 1024;

// Offset of the first firmware-id FFS file, 0 when none.
u32 FindFidFile(const u8* image, u32 size);
// The kept copy of the system's "$FID" record (StructVersion above 3, a
// Size that covers the record's head, is at most 1024 and lies inside the
// copy), found in the system ROM copy on the first call; null otherwise.
const u8* FindSystemFid(const u8* image);
// A heap copy of the "$FID" record at offset at of an image: its Size covers
// the record's head, is at most 1024 bytes and lies inside the image. Null
// otherwise, or without memory; the caller frees the copy.
u8* CopyFidRecord(const u8* image, u32 size, u32 at, u32* recordSize);
u8 HasSystemFid();
// Bytes of the kept copy (its Size field), 0 without one.
u32 GetSystemFidSize();
// Flash offset of the system's first "$FID", 0 when none was found.
u32 GetSystemFidOffset();
// The OEM activation key of a "$FID" record of recordSize bytes: false when
// the record is too short for the length field or the key leaves it.
[[nodiscard]] bool GetFidOemKey(const u8* record, u32 recordSize, u32* keyOffset, u32* keyLength);

// Fills the candidate table from an image of size bytes and chooses
// SystemRomId: the only candidate, else the last one inside a boot-block
// run. KIV_SUCCESS or KIV_ERR_SYSTEM_ROM_ID_MISSING.
[[nodiscard]] KivStatus SelectFidFromImage(const u8* image, u32 size);
const SystemRomId* GetSystemRomId();
u32 GetFidCandidateCount();
const FidCandidate* GetFidCandidate(u32 index);

// ---------------------------------------------------------------------------
// EC information block and firmware password

// Maps the E0000h segment and looks for "$ECB" (a block whose record would
// leave the segment is not one). -1 when the segment cannot be mapped, 0
// without a block, 1 with one (then GetEcInfoBlock gives its copy).
int LocateEcInfoBlock();
// The copy of the block LocateEcInfoBlock found, or null.
const RomEcInfoBlock* GetEcInfoBlock();
// 1 go on, 0 stop: the segment cannot be mapped, or the block's flags
// select a message, which is printed (the caller stops with
// KIV_ERR_BIOS_REPORT). A message offset outside the segment prints
// nothing and stops too.
u8 CheckEcInfoMessage();

// The firmware's QZ region information: the Sorrel request, and only when
// it fails the entire-firmware one. 1 when either answered.
u8 LoadQzRegionInfo();

// The firmware-password step: KIV_SUCCESS, KIV_ERR_PASSWORD_RETRY, or the
// refusal of flash access after the wait for the keyboard.
[[nodiscard]] KivStatus AskBiosPassword();
