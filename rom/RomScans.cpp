// The copy of the system ROM read from flash, and the scans of a ROM image:
// its firmware volumes, the ROM and SLP holes in them, and its firmware-id
// records; what was found in the system ROM and in the ROM file is kept for
// the run. The model's lifecycle is here too: it sets up and clears the
// layout's state with the copy and the scans'.
#include "RomLayout.h"

#include <string.h>

#include "ByteReader.h"
#include "FlashEngine.h"
#include "FlashIfc.h"
#include "InitBiosInfo.h"
#include "KivCore.h"
#include "KivString.h"
#include "OptionState.h"
#include "Progress.h"
#include "RomScan.h"

using namespace romscan;

namespace {

struct ScanModel {
  u8* Fid = {};
  u32 FidSize = {};
  u32 FidOffset = {};
  bool FidSearched = {};
  // The first firmware-id file of the copy as the read left it (the
  // candidates' search finds it first), so that the record's search does
  // not go over the copy again. Known only until the copy is handed out
  // again: whoever changes its bytes got it from a later call.
  bool FidFileKnown = {};
  u32 FidFile = {};
  SystemRomId RomId = {};
  FidCandidate Candidates[kFidCandidateRows] = {};
  u32 CandidateCount = {};
  RomHoleRecord Holes[2 * kRomHoleRows] = {};
  RomHoleRecord SystemSlp[kSlpHoleRows] = {};
  RomHoleRecord FileSlp[kSlpHoleRows] = {};
  u32 HoleCount = {};
  u32 SlpCount = {};
  RomHoleRecord SystemCut[kCutHoleRows] = {};
  u32 CutCount = {};
  u8 OaNotifyFile = {};
  FirmwareVolumeList Volumes;
};

constinit ScanModel mModel;

// The system ROM copy, read once from flash.
struct RomCopy {
  u8* Rom = {};
  u32 RomSize = {};
  bool RomRead = {};
  KivStatus ReadStatus = {};
};

constinit RomCopy mCopy;

// Hole n is named kRomHoleGuidBase with n added to its first field.
constexpr u32 kFirstRomHoleData1 = kRomHoleGuidBase.Data1;
constexpr EFI_GUID kOaNotifyFileGuid = {0xC8CA0BB8, 0x67DA, 0x4883, {0x8C, 0xFC, 0x91, 0x80, 0xCB, 0x9E, 0xEC, 0x68}};
// The data GUID lies this far behind the firmware-id file's start.
constexpr u32 kFidDataGuidOffset = 28;
// Both GUIDs, with room behind them, lie below this many bytes from the end.
constexpr u32 kFidFileSpan = 130;

constexpr u32 kFirmwareIdChars = 8;

// ---------------------------------------------------------------------------
// Holes

// The candidate volume header whose "_FVH" lies at hit: accepted when its
// first 64 bytes sum to zero in 16-bit words.
bool HeaderSumsToZero(const ByteReader& image, u64 header, FvHeaderPrefix* prefix) {
  if (!image.Read(header, prefix)) {
    return false;
  }
  u8 bytes[sizeof(FvHeaderPrefix)];
  memcpy(bytes, prefix, sizeof bytes);
  u16 sum = 0;
  for (u32 i = 0; i < sizeof bytes; i += 2) {
    sum = static_cast<u16>(sum + (bytes[i] | bytes[i + 1] << 8));
  }
  return sum == 0;
}

// The first accepted candidate whose "_FVH" lies wholly inside
// [windowStart, windowEnd); false when the window has none.
bool FindVolumeInWindow(const ByteReader& image, u64 windowStart, u64 windowEnd, u64* header, FvHeaderPrefix* prefix) {
  ByteReader window;
  if (!image.Sub(windowStart, windowEnd - windowStart, &window)) {
    return false;
  }
  u64 at = 0;
  for (u64 from = 0; window.Find(from, kFvSignature, sizeof kFvSignature, &at); from = at + 1) {
    const u64 hit = windowStart + at;
    if (hit < kFvSignatureOffset) {
      continue;
    }
    if (HeaderSumsToZero(image, hit - kFvSignatureOffset, prefix)) {
      *header = hit - kFvSignatureOffset;
      return true;
    }
  }
  return false;
}

// A hole's file at offset that runs past its volume: its part inside the
// image into the scan's Cut rows.
void NoteCutHole(const ByteReader& image, u64 offset, const EFI_GUID& name, u32 size, RomHoleScan* scan) {
  const u8 kind = RomHoleKind(name);
  if (kind == ROM_HOLE_NONE) {
    return;
  }
  if (scan->CutCount < kCutHoleRows) {
    const u64 inside = image.Size() - offset;
    scan->Cut[scan->CutCount] = {name, 0, static_cast<u32>(offset), static_cast<u32>(size < inside ? size : inside),
                                 kind};
  }
  scan->CutCount++;
}

// Walks the FFS files of the volume at header into the scan: every file is
// looked at, however many holes came before it.
void WalkVolumeFiles(const ByteReader& image, u64 header, const FvHeaderPrefix& prefix, RomHoleScan* scan) {
  const u64 length = u32(prefix.FvLength);
  u64 position = prefix.HeaderLength;
  while (position < length) {
    RomFileHeader file;
    if (!image.Read(header + position, &file)) {
      return;
    }
    const u32 size = FfsSize(file);
    // A file shorter than its own header would stand still or walk into
    // itself: the volume ends there.
    if (size < sizeof(RomFileHeader)) {
      return;
    }
    // A file that runs past the volume is none of its files, even where the
    // image goes on behind the volume: the volume ends there too. A hole's
    // such file is noted all the same: an update must not lose its bytes.
    if (position + size > length) {
      NoteCutHole(image, header + position, file.Name, size, scan);
      return;
    }
    const EFI_GUID name = file.Name;
    scan->OaNotifyFile |= SameGuid(name, kOaNotifyFileGuid);
    const u8 kind = RomHoleKind(name);
    const RomHoleRecord row = {name, 0, static_cast<u32>(header + position), size, kind};
    if (kind == ROM_HOLE) {
      if (scan->HoleCount < kRomHoleRows) {
        scan->Holes[scan->HoleCount] = row;
      }
      scan->HoleCount++;
    } else if (kind == SLP_HOLE && scan->SlpCount < kSlpHoleRows) {
      scan->Slp[scan->SlpCount++] = row;
    }
    position += AlignUp8(size);
  }
}

void ClearHoles(RomHoleRecord* rows, u32 count) { memset(static_cast<void*>(rows), 0, sizeof(RomHoleRecord) * count); }

// ---------------------------------------------------------------------------
// Firmware id

bool IsFidFileAt(const ByteReader& image, u64 offset) {
  return GuidAt(image, offset, kFidFileGuid) && GuidAt(image, offset + kFidDataGuidOffset, kFidDataGuid);
}

// The first "$FID" at or after from whose first byte is at most last.
bool FindFidSignature(const ByteReader& image, u64 from, u64 last, u64* found) {
  ByteReader head;
  return last < image.Size() && image.Sub(0, last + sizeof kFidSignature, &head) &&
         head.Find(from, kFidSignature, sizeof kFidSignature, found);
}

// The first firmware-id file at or after from that starts below
// size - kFidFileSpan.
bool NextFidFile(const ByteReader& image, u64 from, u64* found) {
  const u64 size = image.Size();
  if (size <= kFidFileSpan) {
    return false;
  }
  // Candidates i satisfy i + kFidFileSpan < size: the GUID's bytes end
  // inside the view cut there.
  ByteReader candidates;
  if (!image.Sub(0, size - kFidFileSpan - 1 + sizeof(EFI_GUID), &candidates)) {
    return false;
  }
  u64 at = 0;
  for (u64 next = from; candidates.Find(next, &kFidFileGuid, sizeof(EFI_GUID), &at); next = at + 1) {
    if (IsFidFileAt(image, at)) {
      *found = at;
      return true;
    }
  }
  return false;
}

void FreeFidCopy() {
  FreeAndForget(&mModel.Fid);
  mModel.FidSize = 0;
  mModel.FidOffset = 0;
  mModel.FidSearched = false;
  mModel.FidFileKnown = false;
}

// Whether the flash offset lies inside a boot-block run (its end included).
bool InBootBlock(u32 offset) {
  for (u32 i = 0; i < GetBootBlockRunCount(); i++) {
    const u64 start = GetBootBlockRunStart(i);
    if (start <= offset && offset <= start + GetBootBlockRunSize(i)) {
      return true;
    }
  }
  return false;
}

// The system ROM copy as it is held (null before it is allocated), so that a
// scan knows when it looks at it.
const u8* SystemRomCopy(u32* size) {
  *size = mCopy.RomSize;
  return mCopy.Rom;
}

void ClearCopy() {
  FreeAndForget(&mCopy.Rom);
  mCopy = {};
}

void ClearRomScans() {
  FreeFidCopy();
  mModel.RomId = {};
  memset(static_cast<void*>(mModel.Candidates), 0, sizeof mModel.Candidates);
  mModel.CandidateCount = 0;
  ClearHoles(mModel.Holes, 2 * kRomHoleRows);
  ClearHoles(mModel.SystemSlp, kSlpHoleRows);
  ClearHoles(mModel.FileSlp, kSlpHoleRows);
  mModel.HoleCount = 0;
  mModel.SlpCount = 0;
  ClearHoles(mModel.SystemCut, kCutHoleRows);
  mModel.CutCount = 0;
  mModel.OaNotifyFile = 0;
  ListClear(&mModel.Volumes);
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifecycle

void InitSystemRomLayout() {
  romscan::InitLayoutState();
  ListInit(&mModel.Volumes);
  ClearRomScans();
  ClearCopy();
}

void ResetSystemRomLayout() {
  romscan::ClearLayoutState();
  ClearCopy();
  ClearRomScans();
}

// ---------------------------------------------------------------------------
// System ROM copy

u8* GetSystemRomImage() {
  if (mCopy.RomRead) {
    // The copy is handed out again, and may change: the firmware-id file the
    // last read found is no longer known.
    mModel.FidFileKnown = false;
    return mCopy.Rom;
  }
  if (mCopy.Rom == nullptr) {
    // Filled by the read; its bytes are handed out only after a read that
    // succeeded (GetSystemRomReadStatus).
    mCopy.Rom = static_cast<u8*>(MemAllocUncleared(gRomSize));
    if (mCopy.Rom == nullptr) {
      mCopy.ReadStatus = KIV_ERR_OUT_OF_MEMORY;
      return nullptr;
    }
    mCopy.RomSize = gRomSize;
  }
  mCopy.ReadStatus = ReadSystemRom(mCopy.Rom);
  mCopy.RomRead = mCopy.ReadStatus == KIV_SUCCESS;
  return mCopy.Rom;
}

bool ForgetSystemRomImage() {
  const bool read = mCopy.RomRead;
  mCopy.RomRead = false;
  FreeFidCopy();
  return read;
}

KivStatus GetSystemRomReadStatus() { return mCopy.ReadStatus; }
u32 GetSystemRomSize() { return mCopy.RomSize; }

KivStatus ReadSystemRom(u8* buffer) {
  if (buffer == nullptr) {
    return KIV_ERR_OUT_OF_MEMORY;
  }
  SetProgressContext(PROGRESS_NONE, GetLayoutTotalSize());
  const KivStatus status = ReadWholeRom(buffer);
  if (status == KIV_SUCCESS) {
    // The choice is kept in the model; a missing id is the global check's
    // to report.
    (void)SelectFidFromImage(buffer, gRomSize);
  }
  return status;
}

// ---------------------------------------------------------------------------
// Volumes and holes

// A volume is found at a file-system GUID whose next sizeof(FvHeaderPrefix)
// bytes hold "_FVH" somewhere. Rather than try every offset, the search goes
// from one "_FVH" to the next and tries, in order, the offsets whose window
// reaches it and that no earlier signature's window has already tried.
bool FindFirmwareVolume(const u8* image, u32 size, u32 searchStart, FirmwareVolumeRecord* volume) {
  const ByteReader bytes(image, size);
  if (size < sizeof(FvHeaderPrefix)) {
    return false;
  }
  const u64 end = size - sizeof(FvHeaderPrefix);
  // A file-system GUID below 16 would put the header before the image.
  u64 next = std::max<u64>(searchStart, offsetof(FvHeaderPrefix, FileSystemGuid));
  u64 signature = 0;
  while (next < end && bytes.Find(next, kFvSignature, sizeof kFvSignature, &signature)) {
    const u64 windowStart = signature + 1 >= sizeof(FvHeaderPrefix) ? signature + 1 - sizeof(FvHeaderPrefix) : 0;
    for (u64 i = std::max(next, windowStart); i <= signature && i < end; i++) {
      EFI_GUID guid;
      const u64 header = i - offsetof(FvHeaderPrefix, FileSystemGuid);
      FvHeaderPrefix prefix;
      if (!bytes.Read(i, &guid) || !IsFileSystemGuid(guid) || !bytes.Read(header, &prefix) ||
          !VolumeFits(bytes, header, prefix)) {
        continue;
      }
      *volume = {static_cast<u32>(header), u32(prefix.FvLength), u32{prefix.HeaderLength}};
      return true;
    }
    next = signature + 1;
  }
  return false;
}

bool CollectFirmwareVolumes(const u8* image, u32 size, FirmwareVolumeList* list) {
  bool listedAny = false;
  u32 searchStart = 0;
  FirmwareVolumeRecord volume;
  while (FindFirmwareVolume(image, size, searchStart, &volume)) {
    FirmwareVolumeRecord* listed = ListPushBackNew(list);
    if (listed == nullptr) {
      return false;
    }
    *listed = volume;
    listedAny = true;
    // The locator keeps the volume inside the image, so this neither wraps
    // nor stands still. Whether another header fits behind the volume is
    // the locator's to say: a volume that ends in the image's last bytes is
    // a volume all the same (an image of one volume ends with it).
    searchStart = volume.Offset + volume.Length;
  }
  return listedAny;
}

FirmwareVolumeList* GetSystemVolumeList() { return &mModel.Volumes; }

RomHoleRecord* GetRomHoleTable() { return mModel.Holes; }
RomHoleRecord* GetSystemSlpHoleTable() { return mModel.SystemSlp; }
RomHoleRecord* GetFileSlpHoleTable() { return mModel.FileSlp; }

EFI_GUID RomHoleGuid(u32 n) {
  EFI_GUID guid = kRomHoleGuidBase;
  guid.Data1 = kFirstRomHoleData1 + n;
  return guid;
}

u8 RomHoleKind(const EFI_GUID& name) {
  const u32 first = name.Data1;
  if (first >= kFirstRomHoleData1 && first < kFirstRomHoleData1 + kRomHoleRows &&
      SameGuid(name, RomHoleGuid(first - kFirstRomHoleData1))) {
    return ROM_HOLE;
  }
  for (const EFI_GUID& slp : kSlpHoleGuids) {
    if (SameGuid(name, slp)) {
      return SLP_HOLE;
    }
  }
  return ROM_HOLE_NONE;
}

u8 MatchRomHoleGuid(const EFI_GUID& name) {
  const u8 kind = RomHoleKind(name);
  if (kind == SLP_HOLE) {
    SetSlpRomHoleFound(1);
  }
  return kind;
}

void ScanVolumesForRomHoles(const u8* image, u32 imageSize, u32 start, u32 length, RomHoleScan* scan) {
  const ByteReader bytes(image, imageSize);
  // The range is cut at the image's end.
  const u64 end = u64{start} + length < imageSize ? u64{start} + length : imageSize;
  u64 windowStart = start;
  while (windowStart < end) {
    const u64 windowLength = end - windowStart < kScanWindow ? end - windowStart : kScanWindow;
    u64 header = 0;
    FvHeaderPrefix prefix;
    if (!FindVolumeInWindow(bytes, windowStart, windowStart + windowLength, &header, &prefix)) {
      windowStart += windowLength;
      continue;
    }
    const u32 fvLength = u32(prefix.FvLength);
    if (!VolumeFits(bytes, header, prefix)) {
      // Lengths that do not describe a volume give nothing to skip by: the
      // search goes on behind this candidate's signature.
      windowStart = header + kFvSignatureOffset + sizeof kFvSignature;
      continue;
    }
    const EFI_GUID fileSystem = prefix.FileSystemGuid;
    if (IsFileSystemGuid(fileSystem)) {
      WalkVolumeFiles(bytes, header, prefix, scan);
    }
    // The next window starts behind the volume. Volumes start their window
    // when the scan is given one volume at a time; a volume found further in
    // must not bring the window back over it.
    windowStart = header + fvLength;
  }
}

RomHoleScan CollectRomHoles(const u8* image, u32 size, FirmwareVolumeList* volumes, RomHoleRecord* holes,
                            RomHoleRecord* slp) {
  ClearHoles(holes, kRomHoleRows);
  ClearHoles(slp, kSlpHoleRows);
  RomHoleScan scan = {holes, 0, slp, 0};
  ListClear(volumes);
  if (CollectFirmwareVolumes(image, size, volumes)) {
    for (u32 v = 0; v < ListCount(volumes); v++) {
      const FirmwareVolumeRecord volume = *ListGetAt(volumes, v);
      ScanVolumesForRomHoles(image, size, volume.Offset, volume.Length, &scan);
    }
  }
  return scan;
}

void NoteRomHoleScan(const RomHoleScan& scan) {
  if (scan.SlpCount > 0) {
    SetSlpRomHoleFound(1);
  }
  if (scan.OaNotifyFile) {
    mModel.OaNotifyFile = 1;
  }
}

bool FindSystemRomHoles(const u8* image) {
  const u32 size = GetLayoutTotalSize();
  u32 copySize = 0;
  const u8* copy = SystemRomCopy(&copySize);
  const u32 romSize = copy == image && copySize < size ? copySize : size;
  const RomHoleScan scan = CollectRomHoles(image, romSize, &mModel.Volumes, mModel.Holes, mModel.SystemSlp);
  NoteRomHoleScan(scan);
  mModel.HoleCount = scan.HoleCount;
  mModel.SlpCount = scan.SlpCount;
  memcpy(mModel.SystemCut, scan.Cut, sizeof mModel.SystemCut);
  mModel.CutCount = scan.CutCount;
  const u32 ncb = GetNcbRunCount();
  return mModel.HoleCount + ncb <= kRomHoleRows && (mModel.HoleCount > 0 || ncb > 0);
}

u32 GetSystemRomHoleCount() { return mModel.HoleCount; }
u8 SystemHasSlpHoles() { return mModel.SlpCount == kSlpHoleRows ? 1 : 0; }
const RomHoleRecord* GetSystemCutHoles(u32* count) {
  *count = mModel.CutCount;
  return mModel.SystemCut;
}
u8 HasOaNotifyFile() { return mModel.OaNotifyFile; }
// ---------------------------------------------------------------------------
// Firmware id

u32 FindFidFile(const u8* image, u32 size) {
  u64 at = 0;
  return NextFidFile(ByteReader(image, size), 0, &at) ? static_cast<u32>(at) : 0;
}

const u8* FindSystemFid(const u8* image) {
  if (mModel.Fid != nullptr || mModel.FidSearched || image == nullptr) {
    return mModel.Fid;
  }
  u32 copySize = 0;
  const bool readCopy = SystemRomCopy(&copySize) == image;
  const u32 size = readCopy ? copySize : gRomSize;
  const ByteReader bytes(image, size);
  mModel.FidSearched = true;
  const u32 file = readCopy && mModel.FidFileKnown ? mModel.FidFile : FindFidFile(image, size);
  u64 at = 0;
  if (size < sizeof kFidSignature || !FindFidSignature(bytes, file, size - sizeof kFidSignature, &at)) {
    return nullptr;
  }
  mModel.FidOffset = static_cast<u32>(at);
  u8 version = 0;
  u32 recordSize = 0;
  u8* copy = nullptr;
  if (!bytes.ReadU8(at + offsetof(RomFirmwareIdRecord, StructVersion), &version) || version <= 3 ||
      (copy = CopyFidRecord(image, size, static_cast<u32>(at), &recordSize)) == nullptr) {
    return nullptr;
  }
  mModel.Fid = copy;
  mModel.FidSize = recordSize;
  return copy;
}

u8* CopyFidRecord(const u8* image, u32 size, u32 at, u32* recordSize) {
  const ByteReader bytes(image, size);
  u16 length = 0;
  if (!bytes.ReadU16(u64{at} + offsetof(RomFirmwareIdRecord, Size), &length) || length < kFidHeadSize ||
      length > kFidRecordMaxSize || !bytes.Contains(at, length)) {
    return nullptr;
  }
  u8* copy = static_cast<u8*>(MemAlloc(length));
  if (copy == nullptr || !bytes.ReadBytes(at, copy, length)) {
    FreeAndForget(&copy);
    return nullptr;
  }
  *recordSize = length;
  return copy;
}

u8 HasSystemFid() { return mModel.Fid != nullptr ? 1 : 0; }
u32 GetSystemFidSize() { return mModel.FidSize; }
u32 GetSystemFidOffset() { return mModel.FidOffset; }

bool GetFidOemKey(const u8* record, u32 recordSize, u32* keyOffset, u32* keyLength) {
  const ByteReader bytes(record, recordSize);
  u32 length = 0;
  if (!bytes.ReadU32(offsetof(RomFirmwareIdRecord, OemKeyLength), &length) ||
      !bytes.Contains(sizeof(RomFirmwareIdRecord), length)) {
    return false;
  }
  *keyOffset = sizeof(RomFirmwareIdRecord);
  *keyLength = length;
  return true;
}

KivStatus SelectFidFromImage(const u8* image, u32 size) {
  mModel.RomId = {};
  mModel.CandidateCount = 0;
  const ByteReader bytes(image, size);
  // The last "$FID" search, reused by the firmware-id files that lie before
  // its hit: every file after the first costs no second pass.
  bool searched = false;
  bool hitFound = false;
  u64 hit = 0;
  u64 i = 0;
  // The copy just read: its first file (0 for none, as FindFidFile has it)
  // is where the record's search starts.
  u32 copySize = 0;
  mModel.FidFileKnown = image == SystemRomCopy(&copySize) && size == copySize;
  mModel.FidFile = 0;
  for (u64 from = 0; mModel.CandidateCount < kFidCandidateRows && NextFidFile(bytes, from, &i); from = i + 1) {
    if (from == 0) {
      mModel.FidFile = static_cast<u32>(i);
    }
    if (!searched || (hitFound && hit < i)) {
      // The record may lie anywhere behind its file, up to the image's end:
      // only its head must fit. (The file has at least kFidFileSpan bytes
      // behind it, so this does not wrap.)
      hitFound = FindFidSignature(bytes, i, size - kFidHeadSize, &hit);
      searched = true;
    }
    if (!hitFound) {
      break;
    }
    RomFirmwareIdRecord head;
    if (!bytes.ReadBytes(hit, &head, kFidHeadSize)) {
      continue;
    }
    FidCandidate& candidate = mModel.Candidates[mModel.CandidateCount++];
    candidate = {};
    candidate.FirmwareGuid = head.FirmwareGuid;
    memcpy(candidate.FirmwareId, head.FirmwareId, kFirmwareIdChars);
    candidate.Offset = static_cast<u32>(hit);
    candidate.State = FID_CHOSEN;
  }
  if (mModel.CandidateCount == 1) {
    mModel.RomId.FirmwareGuid = mModel.Candidates[0].FirmwareGuid;
    memcpy(mModel.RomId.FirmwareId, mModel.Candidates[0].FirmwareId, sizeof mModel.RomId.FirmwareId);
  } else {
    for (u32 c = 0; c < mModel.CandidateCount; c++) {
      FidCandidate& candidate = mModel.Candidates[c];
      candidate.State = InBootBlock(candidate.Offset) ? FID_CHOSEN : FID_NOT_CHOSEN;
      if (candidate.State == FID_CHOSEN) {
        mModel.RomId.FirmwareGuid = candidate.FirmwareGuid;
        memcpy(mModel.RomId.FirmwareId, candidate.FirmwareId, sizeof mModel.RomId.FirmwareId);
      }
    }
  }
  if (AllBytesAre(&mModel.RomId.FirmwareGuid, sizeof(EFI_GUID), 0) ||
      AllBytesAre(mModel.RomId.FirmwareId, kFirmwareIdChars, 0)) {
    return KIV_ERR_SYSTEM_ROM_ID_MISSING;
  }
  return KIV_SUCCESS;
}

const SystemRomId* GetSystemRomId() { return &mModel.RomId; }
u32 GetFidCandidateCount() { return mModel.CandidateCount; }
const FidCandidate* GetFidCandidate(u32 index) {
  return index < mModel.CandidateCount ? &mModel.Candidates[index] : nullptr;
}
