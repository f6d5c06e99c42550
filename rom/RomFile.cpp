// The model of the ROM image file the run flashes: loaded once, and the
// views of it that the checks narrow one after another.
#include "RomFile.h"

#include <string.h>

#include "ByteReader.h"
#include "ConsoleOutput.h"
#include "EmbeddedConfig.h"
#include "FileHub.h"
#include "FileIo.h"
#include "FlashIfc.h"
#include "HxprRomIdPolicy.h"
#include "InitBiosInfo.h"
#include "KivCore.h"
#include "KivString.h"
#include "OptionState.h"
#include "QzImage.h"
#include "QzRegion.h"
#include "RomScan.h"
#include "SecureFlashLib.h"
#include "SecureFlashRecords.h"
#include "UpdateFlow.h"

using namespace romscan;

namespace {

struct ImageView {
  u8* Data = {};
  u32 Size = {};
};

struct RomFileModel {
  const char* Name = {};
  u8 HasFile = {};
  u8 Loaded = {};
  ImageView File;
  ImageView Working;
  ImageView Image;
  ImageView Qz;
  ImageView Signed;
  u8 SplitDone = {};
  KivStatus SplitStatus = {};
  u8 FullFlash = {};
  u8 SecureImage = {};
  u8 RecoveryFound = {};
  u32 RecoveryOffset = {};
  u32 RecoveryLength = {};
  u32 FileFidOffset = {};
  u32 FidFileOffset = {};
  // The firmware-id file found in the image view: Known, with the view's
  // data and size it was found in.
  bool FidFileKnown = {};
  const u8* FidFileData = {};
  u32 FidFileSize = {};
  u64 FidFile = {};
  u8* FidCopy = {};
  u32 FidCopySize = {};
  u32 HoleCount = {};
  u32 SlpCount = {};
  u8 RomIdCheck = {};
  u8 RomIdLengthExplicit = {};
  u32 RomIdLength = {};
};

constinit RomFileModel mModel;
constinit FirmwareVolumeList mVolumes;
// Images with an attached signed header: the run flashes or uploads them,
// so they stay until exit (the reset list frees them).
constinit ItemList<u8*> mAttached;
constinit bool mAttachedReady = false;

constexpr u32 kFfsHeaderSize = sizeof(RomFileHeader);
constexpr u8 kFfsAttributeTail = 0x01;
constexpr u32 kEraseToOnes = 0x800;
constexpr u8 kFfsFixedChecksumAlternative = 0x5A;
constexpr u32 kRevisionCode1 = 0x9000;
constexpr u32 kRevisionCode2 = 0x10000;
// "$FID" lies this close behind the start of its firmware-id file.
constexpr u32 kFidRecordSpan = 130;
constexpr u8 kFidStructVersion = 4;
constexpr u32 kRomIdMaxLength = sizeof(SystemRomId::FirmwareId);
constexpr u32 kRomIdDefaultLength = 5;
constexpr u8 kRomIdLengthUnset = 0xFF;
constexpr u16 kRomIdPolicyNoBypass = 1u << 3;
constexpr u16 kRomIdPolicySilent = 1u << 4;
constexpr char kEcImageSignature[] = {'$', 'Z', 'O', 'R', 'E', 'C'};
constexpr u32 kEcSkippedHead = 256;

void ClearFidCopy() {
  FreeAndForget(&mModel.FidCopy);
  mModel.FidCopySize = 0;
}

void ClearModel() {
  ClearFidCopy();
  if (mAttachedReady) {
    ListClear(&mVolumes);
  }
  mModel = {};
}

void FreeAttachedImages() {
  if (!mAttachedReady) {
    return;
  }
  for (u32 i = 0; i < ListCount(&mAttached); i++) {
    (void)MemFree(*ListGetAt(&mAttached, i));
  }
  ListClear(&mAttached);
}

void EnsureLists() {
  if (!mAttachedReady) {
    ListInit(&mAttached);
    ListInit(&mVolumes);
    mAttachedReady = true;
  }
}

// The 8-bit sum of a run of bytes (the FFS file checksum covers whole
// files, up to 16 MiB each): eight bytes at a time, in 16-bit lanes that
// cannot overflow within one round.
u8 Sum8(const u8* data, u64 length) {
  u32 sum = 0;
  constexpr u64 kLaneMask = 0x00FF00FF00FF00FFull;
  // Words per round: each adds two bytes to a lane, 2 * 255 * 128 < 65536.
  constexpr u32 kRound = 128;
  u64 i = 0;
  while (length - i >= 8) {
    u64 lanes = 0;
    for (u32 w = 0; w < kRound && length - i >= 8; w++, i += 8) {
      u64 word;
      memcpy(&word, data + i, sizeof word);
      lanes += (word & kLaneMask) + ((word >> 8) & kLaneMask);
    }
    for (u32 lane = 0; lane < 4; lane++) {
      sum += static_cast<u32>((lanes >> (16 * lane)) & 0xFFFF);
    }
  }
  for (; i < length; i++) {
    sum += data[i];
  }
  return static_cast<u8>(sum);
}

// The 16-bit sum of a volume header's little-endian words (an odd last byte
// counts as a word of its own).
u16 Sum16(const ByteReader& bytes) {
  u32 sum = 0;
  const u8* data = bytes.Data();
  const u64 size = bytes.Size();
  for (u64 i = 0; i < size; i += 2) {
    sum += static_cast<u32>(data[i] | (i + 1 < size ? data[i + 1] << 8 : 0));
  }
  return static_cast<u16>(sum);
}

// ---------------------------------------------------------------------------
// FFS checksum walk

struct FfsWalk {
  u32 RevisionCode = 0;
  u32 FileFidOffset = 0;
};

// One FFS file at offset of the image, whose volume ends at volumeEnd.
// False when a check fails; *advance is its aligned size.
bool CheckFfsFile(const ByteReader& image, u64 offset, u64 volumeEnd, const FfsWalk& walk, u64* advance) {
  RomFileHeader header;
  if (!image.Read(offset, &header)) {
    return false;
  }
  const u32 size = FfsSize(header);
  const u8 attributes = header.Attributes;
  const u32 tail = walk.RevisionCode <= 0xFFFF && (attributes & kFfsAttributeTail) != 0 ? 2 : 0;
  // A size that does not cover its header (and tail) or that leaves the
  // volume would stand the walk still or read past the volume.
  ByteReader file;
  if (size < kFfsHeaderSize + tail || size > volumeEnd - offset || !image.Sub(offset, size, &file)) {
    return false;
  }
  RomFileHeader zeroed = header;
  zeroed.State = 0;
  zeroed.FileChecksum = 0;
  u8 headerBytes[kFfsHeaderSize];
  memcpy(headerBytes, &zeroed, sizeof headerBytes);
  if (Sum8(headerBytes, sizeof headerBytes) != 0) {
    return false;
  }
  if ((attributes & kFfsAttributeChecksum) != 0) {
    if (Sum8(file.Data(), size - tail) != header.State) {
      return false;
    }
  } else if (header.FileChecksum != kFfsFixedChecksum && header.FileChecksum != kFfsFixedChecksumAlternative) {
    return false;
  }
  if (tail != 0) {
    u16 tailWord = 0;
    const u16 integrity = static_cast<u16>(header.HeaderChecksum | header.FileChecksum << 8);
    if (!file.ReadU16(size - 2, &tailWord) || tailWord != static_cast<u16>(~integrity)) {
      return false;
    }
  }
  *advance = AlignUp8(size);
  return true;
}

// The volume whose header lies at offset: its header sum and every file.
bool CheckVolume(const ByteReader& image, u64 offset, const FvHeaderPrefix& prefix, FfsWalk* walk) {
  ByteReader header;
  if (!VolumeFits(image, offset, prefix) || !image.Sub(offset, prefix.HeaderLength, &header) || Sum16(header) != 0) {
    return false;
  }
  if (prefix.Revision == 1) {
    walk->RevisionCode = kRevisionCode1;
  } else if (prefix.Revision == 2) {
    walk->RevisionCode = kRevisionCode2;
  }
  const u8 erase = (prefix.Attributes & kEraseToOnes) != 0 ? 0xFF : 0x00;
  const u64 volumeEnd = offset + u32(prefix.FvLength);
  u64 position = offset + prefix.HeaderLength;
  while (position < volumeEnd) {
    if (volumeEnd - position < kFfsHeaderSize) {
      break;
    }
    u8 headerBytes[kFfsHeaderSize];
    if (!image.ReadBytes(position, headerBytes, sizeof headerBytes)) {
      return false;
    }
    if (AllBytesAre(headerBytes, sizeof headerBytes, erase)) {
      break;
    }
    u64 advance = 0;
    if (!CheckFfsFile(image, position, volumeEnd, *walk, &advance)) {
      return false;
    }
    if (walk->FileFidOffset > position && walk->FileFidOffset < position + advance) {
      mModel.FidFileOffset = static_cast<u32>(position);
    }
    position += advance;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Signed images

bool FindGuid(const ByteReader& bytes, u64 from, const EFI_GUID& guid, u64* found) {
  return bytes.Find(from, &guid, sizeof guid, found);
}

// The length of the signed-image header at offset: the payload's offset,
// which must lie behind the header's own fields and inside the bytes.
bool SignedHeaderLength(const ByteReader& bytes, u64 offset, u32* length) {
  u16 payload = 0;
  if (!bytes.Matches(offset, kSignedImageGuid, sizeof kSignedImageGuid) ||
      !bytes.ReadU16(offset + kSignedImagePayloadField, &payload) || payload < kSignedImageMinHeader ||
      !bytes.Contains(offset, payload)) {
    return false;
  }
  *length = payload;
  return true;
}

// ---------------------------------------------------------------------------
// Firmware id

// The first "$FID" of StructVersion 4 at or after from.
bool FindFidVersion4(const ByteReader& image, u64 from, u64* found) {
  u64 at = 0;
  for (u64 next = from; image.Find(next, kFidSignature, sizeof kFidSignature, &at); next = at + 1) {
    u8 version = 0;
    if (image.ReadU8(at + offsetof(RomFirmwareIdRecord, StructVersion), &version) && version == kFidStructVersion) {
      *found = at;
      return true;
    }
  }
  return false;
}

u32 RomIdCompareLength() {
  if (mModel.RomIdLengthExplicit == 0) {
    return FirmwareRomIdCompareLength();
  }
  const u32 length = mModel.RomIdLength;
  return length < kRomIdMaxLength ? length : kRomIdMaxLength;
}

}  // namespace

bool IsEmbeddedRomName(const char* name) {
  constexpr u32 kLength = sizeof kEmbeddedRomFileName - 1;
  return name != nullptr && StrLen(name) == kLength && MemEqual(name, kEmbeddedRomFileName, kLength);
}

// ---------------------------------------------------------------------------
// State

void InitRomFileState() {
  EnsureLists();
  ClearModel();
}

void ResetRomFileState() {
  EnsureLists();
  ClearModel();
  FreeAttachedImages();
}

// ---------------------------------------------------------------------------
// The file and its views

void SetRomFileName(const char* name) { mModel.Name = name; }
const char* GetRomFileName() { return mModel.Name; }

u8 CheckRomFileArgument(const char* path) {
  mModel.HasFile = 0;
  if (path == nullptr || path[0] == '\0') {
    return 0;
  }
  if (IsEmbeddedRomName(path)) {
    mModel.HasFile = 1;
  } else {
    // A directory or a pipe is taken as the file too, so that the load
    // refuses it by name; only a regular file is opened here (a pipe would
    // wait for a writer).
    const u8 kind = QueryFileKind(path);
    if (kind == FILE_KIND_REGULAR) {
      FILE* file = FileOpen(path, FILE_OPEN_READ);
      mModel.HasFile = file != nullptr ? 1 : 0;
      (void)FileClose(file);
    } else {
      mModel.HasFile = kind != FILE_KIND_MISSING ? 1 : 0;
    }
  }
  return mModel.HasFile;
}

u8 HasRomFile() { return mModel.HasFile; }
u8 IsRomFileLoaded() { return mModel.Loaded; }

KivStatus LoadRomSizedFile(const char* path, u8** data, u32* size) {
  const u64 rom = SumBlockSizes();
  if (rom == 0) {
    return LoadWholeFile(path, data, size);
  }
  const u64 largest = kMaxRomFileTanks * rom > kLargestFlash ? kMaxRomFileTanks * rom : kLargestFlash;
  return LoadBoundedFile(path, largest + kRomFileHeaderRoom, KIV_ERR_ROM_SIZE_MISMATCH, data, size);
}

KivStatus LoadRomFile() {
  if (mModel.Loaded != 0) {
    return KIV_SUCCESS;
  }
  if (IsEmbeddedRomName(mModel.Name)) {
    mModel.File = mModel.Working;
    mModel.Image = mModel.File;
    mModel.Loaded = 1;
    return KIV_SUCCESS;
  }
  const bool builtIn = gBuiltInRomFlag != 0;
  if (mModel.Name == nullptr) {
    if (builtIn && mModel.File.Data != nullptr && mModel.File.Size != 0) {
      mModel.Loaded = 1;
      return KIV_SUCCESS;
    }
    return KIV_ERR_FILE_OPEN;
  }
  u8* data = nullptr;
  u32 size = 0;
  const KivStatus status = LoadRomSizedFile(mModel.Name, &data, &size);
  if (status != KIV_SUCCESS) {
    return builtIn || status == KIV_ERR_ROM_SIZE_MISMATCH ? status : KIV_ERR_FILE_OPEN;
  }
  mModel.File = {data, size};
  mModel.Image = mModel.File;
  mModel.Loaded = 1;
  return KIV_SUCCESS;
}

void SetRomFileData(u8* data) { mModel.File.Data = data; }
void SetRomFileSize(u32 size) { mModel.File.Size = size; }
u8* GetRomFileData() { return mModel.File.Data; }
u32 GetRomFileSize() { return mModel.File.Size; }
void SetWorkingImage(u8* data, u32 size) { mModel.Working = {data, size}; }
u8* GetWorkingImageData() { return mModel.Working.Data; }
u32 GetWorkingImageSize() { return mModel.Working.Size; }
void SetRomImageData(u8* data) {
  mModel.Image.Data = data;
  mModel.FidFileKnown = false;
}
void SetRomImageSize(u32 size) {
  mModel.Image.Size = size;
  mModel.FidFileKnown = false;
}
u8* GetRomImageData() { return mModel.Image.Data; }
u32 GetRomImageSize() { return mModel.Image.Size; }
u8* GetSignedImageData() { return mModel.Signed.Data; }
u32 GetSignedImageSize() { return mModel.Signed.Size; }

u8* GetQzImageData() {
  if (mModel.SplitDone == 0) {
    (void)SplitRomImage();
  }
  return mModel.SplitStatus == KIV_SUCCESS ? mModel.Qz.Data : nullptr;
}

u32 GetQzImageSize() {
  if (mModel.SplitDone == 0) {
    (void)SplitRomImage();
  }
  return mModel.SplitStatus == KIV_SUCCESS ? mModel.Qz.Size : 0;
}

// ---------------------------------------------------------------------------
// Split and signed images

KivStatus SplitRomImage() {
  ImageView& working = mModel.Working;
  ImageView whole = working;
  mModel.Qz = working;
  mModel.FullFlash = 1;
  mModel.SplitDone = 0;
  KivStatus result = KIV_SUCCESS;
  if (FindRxnRecoveryVolume(working.Data, working.Size)) {
    // The recovery volume is the QZ image; the working image is what lies
    // before it.
    whole = {working.Data + mModel.RecoveryOffset, mModel.RecoveryLength};
    CutRxnRecoveryVolume();
    mModel.Qz = whole;
  } else if (!CheckDescriptorSignature(working.Data, working.Size)) {
    mModel.FullFlash = 0;
    mModel.Qz = {whole.Data, 0};
  } else {
    const u8* bios = working.Data;
    u32 length = working.Size;
    const bool found = CheckQzDataSize(&bios, &length);
    if (found && bios == nullptr) {
      // Only the QZ data: nothing of it is flashed as the BIOS image.
      working = {};
    } else if (found && bios >= whole.Data && static_cast<u64>(bios - whole.Data) + length <= whole.Size) {
      working = {whole.Data + (bios - whole.Data), length};
      mModel.Qz = {whole.Data, static_cast<u32>(bios - whole.Data)};
    } else {
      result = GetQzError() != KIV_SUCCESS ? GetQzError() : KIV_ERR_ROM_IMAGE_INVALID;
      mModel.FullFlash = 0;
      mModel.Qz = {};
    }
  }
  mModel.Image = working;
  mModel.SplitDone = 1;
  mModel.SplitStatus = result;
  return result;
}

u8 IsFullFlashImage() { return mModel.FullFlash; }

bool FindRxnRecoveryVolume(const u8* data, u32 size) {
  const ByteReader bytes(data, size);
  u64 hit = 0;
  // Backwards from each hit for the volume's file-system GUID: down to offset
  // 16, or to the hit before, whose walk saw what lies below it.
  u64 floor = offsetof(FvHeaderPrefix, FileSystemGuid);
  for (u64 from = 0; FindGuid(bytes, from, kRecoveryVolumeGuid, &hit); from = hit + 1, floor = hit + 1) {
    for (u64 at = hit; at >= floor; at--) {
      EFI_GUID guid;
      if (!bytes.Read(at, &guid) || !IsFileSystemGuid(guid)) {
        continue;
      }
      const u64 header = at - offsetof(FvHeaderPrefix, FileSystemGuid);
      FvHeaderPrefix prefix;
      // A length that leaves the image names no volume to cut.
      if (!bytes.Read(header, &prefix) || u32(prefix.FvLength) == 0 || !bytes.Contains(header, u32(prefix.FvLength))) {
        break;
      }
      mModel.RecoveryFound = 1;
      mModel.RecoveryOffset = static_cast<u32>(header);
      mModel.RecoveryLength = u32(prefix.FvLength);
      return true;
    }
  }
  return false;
}

u8 HasRxnRecoveryVolume() { return mModel.RecoveryFound; }
u32 GetRxnRecoveryVolumeSize() { return mModel.RecoveryFound != 0 ? mModel.RecoveryLength : 0; }

void CutRxnRecoveryVolume() {
  if (mModel.RecoveryFound == 0 || mModel.RecoveryLength > mModel.Working.Size) {
    return;
  }
  mModel.Working.Size -= mModel.RecoveryLength;
}

u8 DetectSecureImage() {
  ImageView& working = mModel.Working;
  mModel.SecureImage = 0;
  const bool capsuleOrRecovery = IsCapsuleOrRecoverySelected();
  if (IsFlashPolicyLoaded()) {
    const bool embedded = HasEmbeddedSignedHeader(working.Data, working.Size);
    if (working.Size == gRomSize) {
      if (embedded && !capsuleOrRecovery) {
        (void)AttachEmbeddedSignedHeader(&working.Data, &working.Size);
      } else if (capsuleOrRecovery) {
        mModel.SecureImage = 1;
      }
    }
    mModel.Signed = working;
    if (IsSignedImageHeader(working.Data, working.Size)) {
      mModel.SecureImage = 1;
      (void)StripSignedImageHeader(&working.Data, &working.Size);
    }
  } else {
    mModel.SecureImage =
        IsSignedImageHeader(working.Data, working.Size) || HasEmbeddedSignedHeader(working.Data, working.Size) ? 1 : 0;
  }
  mModel.Image = working;
  return 1;
}

u8 IsSecureImage() { return mModel.SecureImage; }

bool IsSignedImageHeader(const u8* data, u32 size) {
  return ByteReader(data, size).Matches(0, kSignedImageGuid, sizeof kSignedImageGuid);
}

bool HasEmbeddedSignedHeader(const u8* data, u32 size) {
  const ByteReader bytes(data, size);
  u64 file = 0;
  u64 end = 0;
  return FindGuid(bytes, 0, kEmbeddedHeaderFileGuid, &file) && FindGuid(bytes, file, kEmbeddedHeaderEndGuid, &end);
}

bool AttachEmbeddedSignedHeader(u8** data, u32* size) {
  const ByteReader bytes(*data, *size);
  u64 file = 0;
  u64 header = 0;
  u32 length = 0;
  if (!FindGuid(bytes, 1, kEmbeddedHeaderFileGuid, &file) ||
      !bytes.Find(file, kSignedImageGuid, sizeof kSignedImageGuid, &header) ||
      !SignedHeaderLength(bytes, header, &length) || u64{length} + *size > 0xFFFFFFFFu) {
    return false;
  }
  EnsureLists();
  u8* joined = static_cast<u8*>(MemAlloc(length + *size));
  if (joined == nullptr) {
    return false;
  }
  u8** kept = ListPushBackNew(&mAttached);
  if (kept == nullptr) {
    (void)MemFree(joined);
    return false;
  }
  *kept = joined;
  memcpy(joined, *data + header, length);
  memcpy(joined + length, *data, *size);
  *data = joined;
  *size += length;
  return true;
}

bool StripSignedImageHeader(u8** data, u32* size) {
  u32 length = 0;
  // The payload must be more than nothing.
  if (!SignedHeaderLength(ByteReader(*data, *size), 0, &length) || length >= *size) {
    return false;
  }
  gPrint(" - System Secure Flash .............. ");
  *data += length;
  *size -= length;
  gPrint("Enabled");
  gPrint("\n");
  return true;
}

// ---------------------------------------------------------------------------
// Checks

u8 ValidateFfsChecksums(const u8* image, u32 size) {
  const ByteReader bytes(image, size);
  FfsWalk walk;
  walk.FileFidOffset = FindFileFidOffset(image, size);
  // The volumes are searched by their signature, in 64 KiB steps of the
  // image; a rejected candidate lets the search go on behind its own
  // signature, an accepted volume from its end.
  u64 from = kFvSignatureOffset;
  u64 hit = 0;
  while (from < size && bytes.Find(from, kFvSignature, sizeof kFvSignature, &hit)) {
    const u64 header = hit - kFvSignatureOffset;
    FvHeaderPrefix prefix;
    if (!bytes.Read(header, &prefix)) {
      // Fewer than 64 bytes left: no volume can start here or further on.
      break;
    }
    const EFI_GUID fileSystem = prefix.FileSystemGuid;
    if (!IsFileSystemGuid(fileSystem)) {
      from = hit + 1;
      continue;
    }
    if (!CheckVolume(bytes, header, prefix, &walk)) {
      return 0;
    }
    from = header + u32(prefix.FvLength) + kFvSignatureOffset;
  }
  return 1;
}

KivStatus CheckRomIdPolicy(const u8* image, u32 size) {
  u16 flags = 0;
  if (!SendRomIdPolicyRequest(image, size, &flags)) {
    return KIV_SUCCESS;
  }
  if (const char* message = GetRomIdPolicyMessage(); message != nullptr) {
    gPrint("%s", message);
  }
  if (flags <= 1 || (flags & kRomIdPolicyNoBypass) == 0) {
    return KIV_SUCCESS;
  }
  if ((flags & kRomIdPolicySilent) != 0) {
    gReport = ReportSilently;
  }
  return KIV_ERR_ROMID_BYPASS_POLICY;
}

void SetRomIdCheck(u8 on) { mModel.RomIdCheck = on; }
u8 GetRomIdCheck() { return mModel.RomIdCheck; }

void SetRomIdLength(u8 isExplicit, u32 length) {
  mModel.RomIdLengthExplicit = isExplicit;
  mModel.RomIdLength = length;
}

u32 FirmwareRomIdCompareLength() {
  const u32 length = gBptCompareLength == kRomIdLengthUnset ? kRomIdDefaultLength : gBptCompareLength;
  return length < kRomIdMaxLength ? length : kRomIdMaxLength;
}

namespace {

// The firmware-id file of the bytes: a search of the whole image, which the
// run's checks ask for several times over its ROM image. For that image it
// is done once per view (the view's bytes do not move while it stands; the
// key carried into it changes no file's name); other bytes are searched
// each time.
u64 FidFileOf(const u8* image, u32 size) {
  const bool romImage = image != nullptr && image == mModel.Image.Data && size == mModel.Image.Size;
  if (romImage && mModel.FidFileKnown && mModel.FidFileData == image && mModel.FidFileSize == size) {
    return mModel.FidFile;
  }
  const u64 file = FindFidFile(image, size);
  if (romImage) {
    mModel.FidFileKnown = true;
    mModel.FidFileData = image;
    mModel.FidFileSize = size;
    mModel.FidFile = file;
  }
  return file;
}

}  // namespace

bool ReadFidRecordHead(const u8* image, u32 size, RomFirmwareIdRecord* head, u32* offset) {
  const ByteReader bytes(image, size);
  const u64 file = FidFileOf(image, size);
  // "$FID" starts in the 130 bytes from the firmware-id file; its head must
  // lie in the image.
  const u64 spanEnd = file + kFidRecordSpan - 1 + sizeof kFidSignature;
  ByteReader span;
  u64 record = 0;
  if (!bytes.Sub(file, (spanEnd < size ? spanEnd : size) - file, &span) ||
      !span.Find(0, kFidSignature, sizeof kFidSignature, &record) ||
      !bytes.ReadBytes(file + record, head, kFidHeadSize)) {
    return false;
  }
  *offset = static_cast<u32>(file + record);
  return true;
}

KivStatus CompareRomId(const u8* image, u32 size) {
  if (size != gRomSize) {
    return KIV_ERR_ROM_SIZE_MISMATCH;
  }
  if (const KivStatus policy = CheckRomIdPolicy(image, size); policy != KIV_SUCCESS) {
    return policy;
  }
  if (mModel.RomIdCheck == 0) {
    return KIV_SUCCESS;
  }
  RomFirmwareIdRecord head;
  u32 record = 0;
  if (!ReadFidRecordHead(image, size, &head, &record)) {
    return KIV_ERR_ROMID_INCOMPATIBLE;
  }
  const SystemRomId* system = GetSystemRomId();
  const EFI_GUID fileGuid = head.FirmwareGuid;
  if (!SameGuid(system->FirmwareGuid, fileGuid) ||
      memcmp(system->FirmwareId, head.FirmwareId, RomIdCompareLength()) != 0) {
    return KIV_ERR_ROMID_INCOMPATIBLE;
  }
  return KIV_SUCCESS;
}

bool FindFileRomHoles(const u8* image) {
  EnsureLists();
  const RomHoleScan scan = CollectRomHoles(image, mModel.Image.Size, &mVolumes,
                                           GetRomHoleTable() + kFileRomHoleFirstRow, GetFileSlpHoleTable());
  NoteRomHoleScan(scan);
  mModel.HoleCount = scan.HoleCount;
  mModel.SlpCount = scan.SlpCount;
  return mModel.HoleCount <= kRomHoleRows && (mModel.HoleCount > 0 || GetNcbRunCount() > 0);
}

u32 GetFileRomHoleCount() { return mModel.HoleCount; }
u8 FileHasSlpHoles() { return mModel.SlpCount == kSlpHoleRows ? 1 : 0; }
FirmwareVolumeList* GetFileVolumeList() { return &mVolumes; }

u32 FindFileFidOffset(const u8* image, u32 size) {
  const ByteReader bytes(image, size);
  u64 found = 0;
  mModel.FileFidOffset = FindFidVersion4(bytes, FidFileOf(image, size), &found) ? static_cast<u32>(found) : 0;
  return mModel.FileFidOffset;
}

u32 GetFileFidFileOffset() { return mModel.FidFileOffset; }

const u8* CopyFileFid(const u8* image, u32 size) {
  ClearFidCopy();
  const u32 at = FindFileFidOffset(image, size);
  u32 recordSize = 0;
  u8* copy = at != 0 ? CopyFidRecord(image, size, at, &recordSize) : nullptr;
  if (copy == nullptr) {
    return nullptr;
  }
  mModel.FidCopy = copy;
  mModel.FidCopySize = recordSize;
  return copy;
}

u32 GetFileFidSize() { return mModel.FidCopySize; }

KivStatus AskDesignMismatch(u8* goOn) {
  *goOn = 1;
  if (HasSystemFid() == 0 || FindFileFidOffset(mModel.Image.Data, mModel.Image.Size) != 0) {
    return KIV_SUCCESS;
  }
  return AskActivationKeyLoss(goOn);
}

KivStatus AskActivationKeyLoss(u8* goOn) {
  gPrint("WARNING !\n");
  gPrint("This Image file doesn't match current System design!\n");
  gPrint("Force update it will destroy the System's Activation Key.\n");
  gPrint("We do not recommend flashing your BIOS.\n");
  gPrint("  Press \"Y\" to force update BIOS.\n");
  gPrint("  Press \"N\" to quit flash.\n");
  u8 answer = 0;
  const KivStatus status = AskYesNo("- Please select one of the options:", &answer);
  *goOn = answer == 0 ? 1 : 0;
  return status;
}

u8 CheckEcImage(const u8* image, u32 size, RomEcImageHeader* header, u8* found) {
  *found = 0;
  const ByteReader bytes(image, size);
  u64 at = 0;
  for (u64 from = 0; bytes.Find(from, kEcImageSignature, sizeof kEcImageSignature, &at); from = at + 1) {
    RomEcImageHeader candidate;
    if (!bytes.Read(at, &candidate)) {
      return 0;
    }
    if (candidate.Zero != 0) {
      continue;
    }
    gPrint(" - CheckSum: 0x%04X\n", static_cast<unsigned>(candidate.Checksum));
    gPrint(" - Core Version: %X.%02d\n", static_cast<unsigned>(candidate.CoreVersion >> 6),
           candidate.CoreVersion & 0x3F);
    if (candidate.OemSubVersion != 0) {
      gPrint(" - OEM Version: %X.%02d.%02d\n", static_cast<unsigned>(candidate.OemVersion >> 6),
             candidate.OemVersion & 0x3F, static_cast<int>(candidate.OemSubVersion));
    } else {
      gPrint(" - OEM Version: %X.%02d\n", static_cast<unsigned>(candidate.OemVersion >> 6),
             candidate.OemVersion & 0x3F);
    }
    *header = candidate;
    *found = 1;
    return CheckEcImageChecksum(image, size, candidate.Checksum,
                                static_cast<u32>(at + offsetof(RomEcImageHeader, Checksum)), candidate.SkipFirst256);
  }
  return 0;
}

u8 CheckEcImageChecksum(const u8* image, u32 size, u16 expected, u32 checksumPosition, u8 skipFirst256) {
  const u64 start = skipFirst256 != 0 ? kEcSkippedHead : 0;
  const ByteReader bytes(image, size);
  ByteReader summed;
  if (!bytes.Tail(start, &summed)) {
    return 0;
  }
  u32 sum = 0;
  const u8* data = summed.Data();
  for (u64 i = 0; i < summed.Size(); i++) {
    const u64 at = start + i;
    if (at != checksumPosition && at != u64{checksumPosition} + 1) {
      sum += data[i];
    }
  }
  if (static_cast<u16>(sum) != expected) {
    return 0;
  }
  gPrint(" - EC File checking ........ ok\n");
  return 1;
}
