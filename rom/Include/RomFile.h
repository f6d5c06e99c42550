// The model of the ROM image file the run flashes (or of the image built
// into the utility): the file loaded once through the file hub, and the
// views of it that the checks narrow one after another:
//
//   RomFile      the file as loaded (a multi-image file may be narrowed to
//                one of its images)
//   working      the image the checks run on; the split of a whole-flash
//                image and the removal of a signed-image header narrow it
//   RomImage     the image that is flashed
//   QzImage      the bytes in front of the BIOS region of a whole-flash
//                image, or the recovery volume
//   SignedImage  the working image as it was before its signed-image header
//                was removed (what secure flash uploads)
//
// and the checks before a flash: the split, the signed-image detection, the
// FFS checksums, the ROM-id policy and comparison, the file's ROM holes and
// "$FID", the warning for a file without the system's "$FID" record and the
// EC image check.
//
// The views point into buffers the model does not own (the hub's, or the
// built-in image) except the image with an attached signed header, which the
// model keeps until exit. Every byte is read through a ByteReader over the
// view's own size; every length read from an image is checked against the
// image before it moves a view or a walk.
#pragma once

#include "KivBase.h"
#include "KivStatus.h"
#include "RomLayout.h"
#include "RomRecords.h"

// Clears the model (the global item's parse step).
void InitRomFileState();
// Empties the lists and clears the model (the global end item).
void ResetRomFileState();

// ---------------------------------------------------------------------------
// The file and its views

// The ROM-file argument, borrowed from the argument list; null while unset.
void SetRomFileName(const char* name);
const char* GetRomFileName();

// HasRomFile: the path names something to load (a regular file that opens
// for reading, or another kind of file, which the load then refuses by
// name), or is the built-in image's name. Null or "" gives 0. The name is
// set apart, by the item that takes the word (SetRomFileName).
u8 CheckRomFileArgument(const char* path);
// True for the built-in image's pseudo name (kEmbeddedRomFileName), as typed.
bool IsEmbeddedRomName(const char* name);
u8 HasRomFile();
u8 IsRomFileLoaded();

// Loads the file once: KIV_SUCCESS, KIV_ERR_OPEN_FILE,
// KIV_ERR_ROM_SIZE_MISMATCH for a file larger than any item takes (unread,
// see LoadRomSizedFile), or in built-in-ROM mode the file hub's error
// when nothing was loaded. Later calls answer KIV_SUCCESS at once.
[[nodiscard]] KivStatus LoadRomFile();

// The most images of the system ROM's size a ROM file carries (the tanks of
// a multi-tank file), and the room beside them for a header: a signed-image
// header in front (its length is a u16) or the tank header behind.
inline constexpr u32 kMaxRomFileTanks = 2;
inline constexpr u32 kRomFileHeaderRoom = 0x10000;
// A whole-flash image (descriptor, the other regions, then the BIOS region)
// may be many times the BIOS region, which is all the block table tells; but
// a flash descriptor addresses at most 128 MiB.
inline constexpr u32 kLargestFlash = 0x8000000;
// Loads a ROM-sized file whole through the file hub, as LoadWholeFile does,
// but refuses one larger than any item could take (kMaxRomFileTanks times
// the system ROM's size or a whole flash, and kRomFileHeaderRoom) by its
// length, before it is read: KIV_ERR_ROM_SIZE_MISMATCH. Without a block
// table there is no bound.
[[nodiscard]] KivStatus LoadRomSizedFile(const char* path, u8** data, u32* size);

void SetRomFileData(u8* data);
void SetRomFileSize(u32 size);
u8* GetRomFileData();
u32 GetRomFileSize();
void SetWorkingImage(u8* data, u32 size);
u8* GetWorkingImageData();
u32 GetWorkingImageSize();
void SetRomImageData(u8* data);
void SetRomImageSize(u32 size);
u8* GetRomImageData();
u32 GetRomImageSize();
u8* GetSignedImageData();
u32 GetSignedImageSize();
// Both split the image first when the split has not run; none (null and 0)
// when the split failed.
u8* GetQzImageData();
u32 GetQzImageSize();

// ---------------------------------------------------------------------------
// Split and signed images

// Splits the working image: a recovery volume is cut off, a whole-flash
// image is narrowed to its BIOS region. KIV_SUCCESS or the QZ error of the
// BIOS-region search (a whole-flash image whose regions do not add up).
[[nodiscard]] KivStatus SplitRomImage();
u8 IsFullFlashImage();

// The recovery volume: its header lies before the recovery GUID, its
// length inside the image. A hit without such a volume lets the search go
// on.
[[nodiscard]] bool FindRxnRecoveryVolume(const u8* data, u32 size);
u8 HasRxnRecoveryVolume();
u32 GetRxnRecoveryVolumeSize();
// Narrows the working image to the bytes before the recovery volume.
void CutRxnRecoveryVolume();

// The signed-image detection on the working image; with the firmware's
// flash policy known it attaches an embedded header or strips a leading
// one. Always 1.
u8 DetectSecureImage();
u8 IsSecureImage();
// True when size bytes at data begin with the signed-image GUID.
[[nodiscard]] bool IsSignedImageHeader(const u8* data, u32 size);
[[nodiscard]] bool HasEmbeddedSignedHeader(const u8* data, u32 size);
// Puts the embedded header in front of the whole image, in a buffer the
// model keeps. False (nothing changed) when there is none, when its length
// does not fit the image, or when no memory is left.
[[nodiscard]] bool AttachEmbeddedSignedHeader(u8** data, u32* size);
// Moves the view past a leading signed-image header, printing the secure
// flash line. False (nothing changed, nothing printed) when the header's
// length is shorter than its own fields or not shorter than the image.
[[nodiscard]] bool StripSignedImageHeader(u8** data, u32* size);

// ---------------------------------------------------------------------------
// Checks

// The PI volume and file checksums of every volume found: 1 valid (also
// with no volume), 0 not, or no memory for the scan window. A file or
// volume whose lengths leave the image fails.
u8 ValidateFfsChecksums(const u8* image, u32 size);

// KIV_SUCCESS, or KIV_ERR_ROMID_BYPASS_POLICY when the firmware forbids
// skipping the id comparison.
[[nodiscard]] KivStatus CheckRomIdPolicy(const u8* image, u32 size);
void SetRomIdCheck(u8 on);
u8 GetRomIdCheck();
// A compare length given by the ROM-id length option; explicit 0 takes the
// firmware's. Lengths above the id's 9 bytes compare 9.
void SetRomIdLength(u8 isExplicit, u32 length);
// The firmware's own compare length: the "$BPT" byte of its ROM
// information, 5 without one, at most the id's 9 bytes.
u32 FirmwareRomIdCompareLength();
// The head of the "$FID" record (up to its version text) that starts in the
// 130 bytes from the image's firmware-id file, and its offset in the image.
// False when none starts there or its head would leave the image.
[[nodiscard]] bool ReadFidRecordHead(const u8* image, u32 size, RomFirmwareIdRecord* head, u32* offset);
// KIV_SUCCESS, KIV_ERR_ROM_SIZE_MISMATCH, KIV_ERR_ROMID_INCOMPATIBLE or the
// policy's refusal.
[[nodiscard]] KivStatus CompareRomId(const u8* image, u32 size);

// The file's holes into rows 16-31 of the hole table and its SLP rows.
// True when at most 16 holes were found and there is a hole or a
// non-critical run.
[[nodiscard]] bool FindFileRomHoles(const u8* image);
u32 GetFileRomHoleCount();
u8 FileHasSlpHoles();
FirmwareVolumeList* GetFileVolumeList();

// Offset of the file's first "$FID" of StructVersion 4 (searched from its
// firmware-id file), 0 when none.
u32 FindFileFidOffset(const u8* image, u32 size);
// Offset of the FFS file that holds it, once the checksum walk found it.
u32 GetFileFidFileOffset();
// A kept copy of that record (its Size bytes), null when there is none or
// its Size does not fit the image.
const u8* CopyFileFid(const u8* image, u32 size);
u32 GetFileFidSize();

// Asks before flashing a file that lacks the system's "$FID" record.
// *goOn is 1 to go on (also without asking), 0 when the user declined.
// KIV_SUCCESS, or the refusal to give flash access back after the prompt.
[[nodiscard]] KivStatus AskDesignMismatch(u8* goOn);
// The question itself, for any file that would destroy the system's
// activation key: the warning, then Y/N; *goOn as above.
[[nodiscard]] KivStatus AskActivationKeyLoss(u8* goOn);

// Looks for the "$ZOREC" header of an EC image, prints its versions and
// checks the image's checksum: 1 valid, 0 not or no header.
u8 CheckEcImage(const u8* image, u32 size, RomEcImageHeader* header, u8* found);
// The 16-bit sum of the image's bytes from 0 (or 256) to the end, less the
// two bytes at checksumPosition, equals expected: prints the ok line.
u8 CheckEcImageChecksum(const u8* image, u32 size, u16 expected, u32 checksumPosition, u8 skipFirst256);
