#include "RomLayout.h"

#include <string.h>

#include <algorithm>

#include "ByteReader.h"
#include "ConsoleOutput.h"
#include "FlashEngine.h"
#include "HxprCore.h"
#include "HxprPassword.h"
#include "InitBiosInfo.h"
#include "KivCore.h"
#include "OptionState.h"
#include "Progress.h"
#include "QzRegion.h"
#include "RomScan.h"

using namespace romscan;

namespace {

constexpr u8 kTypeEc = 3;
constexpr u8 kTypeOemActivation = 74;
constexpr u8 kTypeFaultTolerance = 126;
constexpr u8 kTypeFirstNonCritical = 0x80;

struct SystemLayout {
  ItemList<LayoutRun> Runs[kLayoutGroups];
  u32 TotalSize = {};
  u8 HasEc = {};
  u8 HasOa = {};
  u8 HasFt = {};
  NcbRun Ncb[kNcbRunRows] = {};
  u32 NcbCount = {};
  bool Built = {};
};

struct SystemRomModel {
  u8* Rom = {};
  u32 RomSize = {};
  bool RomRead = {};
  KivStatus ReadStatus = {};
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
  u8 OaNotifyFile = {};
  FirmwareVolumeList Volumes;
  RomEcInfoBlock Ecb = {};
  bool HasEcb = {};
};

constinit SystemLayout mLayout;
constinit SystemRomModel mModel;

constexpr char kEcbSignature[] = {'$', 'E', 'C', 'B'};

// Hole n is named kRomHoleGuidBase with n added to its first field.
constexpr u32 kFirstRomHoleData1 = kRomHoleGuidBase.Data1;
constexpr EFI_GUID kOaNotifyFileGuid = {0xC8CA0BB8, 0x67DA, 0x4883, {0x8C, 0xFC, 0x91, 0x80, 0xCB, 0x9E, 0xEC, 0x68}};
// The data GUID lies this far behind the firmware-id file's start.
constexpr u32 kFidDataGuidOffset = 28;
// Both GUIDs, with room behind them, lie below this many bytes from the end.
constexpr u32 kFidFileSpan = 130;

constexpr u32 kFidMaxSize = 1024;
constexpr u32 kFirmwareIdChars = 8;

// ---------------------------------------------------------------------------
// Layout

ItemList<LayoutRun>& RunsOf(LayoutGroup group) { return mLayout.Runs[static_cast<u8>(group)]; }

// The group a run is filed in besides the all-runs list; All for none.
LayoutGroup GroupOfType(u8 type) {
  switch (type) {
    case kBlockTypeBoot: return LayoutGroup::Boot;
    case kBlockTypeMain: return LayoutGroup::Main;
    case kBlockTypeNvram: return LayoutGroup::Nvram;
    case kBlockTypeNvramBackup: return LayoutGroup::Type6;
    case kTypeEc: return LayoutGroup::Ec;
    case kTypeOemActivation: return LayoutGroup::OemActivation;
    case kTypeFaultTolerance: return LayoutGroup::FaultTolerance;
    default: return type >= kTypeFirstNonCritical ? LayoutGroup::NonCritical : LayoutGroup::All;
  }
}

bool FileRun(const LayoutRun& run) {
  const LayoutGroup group = GroupOfType(run.Type);
  if (group != LayoutGroup::All) {
    LayoutRun* filed = ListPushBackNew(&RunsOf(group));
    if (filed == nullptr) {
      return false;
    }
    *filed = run;
  }
  LayoutRun* all = ListPushBackNew(&RunsOf(LayoutGroup::All));
  if (all == nullptr) {
    return false;
  }
  *all = run;
  return true;
}

void ClearLayout() {
  for (ItemList<LayoutRun>& list : mLayout.Runs) {
    ListClear(&list);
  }
  mLayout.TotalSize = 0;
  mLayout.HasEc = 0;
  mLayout.HasOa = 0;
  mLayout.HasFt = 0;
  for (NcbRun& row : mLayout.Ncb) {
    row = {0, kNcbUnset, 0};
  }
  mLayout.NcbCount = 0;
  mLayout.Built = false;
}

void CountNonCritical(const BlockInfo& row, u8 type, int* lastType) {
  if (static_cast<int>(type) != *lastType) {
    *lastType = type;
    if (mLayout.NcbCount >= kNcbRunRows) {
      return;
    }
    mLayout.Ncb[mLayout.NcbCount++] = {type, u32{row.StAddr}, u32{row.BlockSize}};
    return;
  }
  // A change past the 16th row opened nothing; its blocks stay out too.
  if (mLayout.NcbCount != 0 && mLayout.Ncb[mLayout.NcbCount - 1].Type == type) {
    mLayout.Ncb[mLayout.NcbCount - 1].Size += u32{row.BlockSize};
  }
}

void EnsureLayout() { (void)BuildSystemRomLayout(); }

const LayoutRun* RunAt(LayoutGroup group, u32 index) {
  EnsureLayout();
  ItemList<LayoutRun>& list = RunsOf(group);
  return index < ListCount(&list) ? ListGetAt(&list, index) : nullptr;
}
u32 RunStart(LayoutGroup group, u32 index) {
  const LayoutRun* run = RunAt(group, index);
  return run != nullptr ? run->Start : 0;
}
u32 RunSize(LayoutGroup group, u32 index) {
  const LayoutRun* run = RunAt(group, index);
  return run != nullptr ? run->Size : 0;
}
u16 RunFirstBlock(LayoutGroup group, u32 index) {
  const LayoutRun* run = RunAt(group, index);
  return run != nullptr ? run->FirstBlock : 0;
}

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
  if (mModel.Fid != nullptr) {
    (void)MemFree(mModel.Fid);
  }
  mModel.Fid = nullptr;
  mModel.FidSize = 0;
  mModel.FidOffset = 0;
  mModel.FidSearched = false;
  mModel.FidFileKnown = false;
}

bool AllZero(const void* data, u32 length) {
  const u8* bytes = static_cast<const u8*>(data);
  for (u32 i = 0; i < length; i++) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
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

void ClearModel() {
  if (mModel.Rom != nullptr) {
    (void)MemFree(mModel.Rom);
  }
  mModel.Rom = nullptr;
  mModel.RomSize = 0;
  mModel.RomRead = false;
  mModel.ReadStatus = KIV_SUCCESS;
  FreeFidCopy();
  mModel.RomId = {};
  memset(static_cast<void*>(mModel.Candidates), 0, sizeof mModel.Candidates);
  mModel.CandidateCount = 0;
  ClearHoles(mModel.Holes, 2 * kRomHoleRows);
  ClearHoles(mModel.SystemSlp, kSlpHoleRows);
  ClearHoles(mModel.FileSlp, kSlpHoleRows);
  mModel.HoleCount = 0;
  mModel.SlpCount = 0;
  mModel.OaNotifyFile = 0;
  ListClear(&mModel.Volumes);
  mModel.Ecb = {};
  mModel.HasEcb = false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifecycle and layout

void InitSystemRomLayout() {
  for (ItemList<LayoutRun>& list : mLayout.Runs) {
    ListInit(&list);
  }
  ListInit(&mModel.Volumes);
  ClearLayout();
  ClearModel();
}

void ResetSystemRomLayout() {
  ClearLayout();
  ClearModel();
}

KivStatus BuildSystemRomLayout() {
  if (mLayout.Built) {
    return KIV_SUCCESS;
  }
  ClearLayout();
  const BlockInfo* rows = BlockTableRows();
  const u32 count = rows != nullptr ? BlockTableRowCount() : 0;
  LayoutRun open = {};
  int lastNonCritical = -1;
  for (u32 i = 0; i < count; i++) {
    const BlockInfo row = rows[i];
    const u8 type = row.Type;
    mLayout.TotalSize += u32{row.BlockSize};
    if (i == 0 || type != open.Type) {
      if (i != 0) {
        open.LastBlock = static_cast<u16>(i - 1);
        if (!FileRun(open)) {
          ClearLayout();
          return KIV_ERR_OUT_OF_MEMORY;
        }
      }
      open = {type, static_cast<u16>(i), static_cast<u16>(i), u32{row.StAddr}, 0};
    }
    open.Size += u32{row.BlockSize};
    if (type >= kTypeFirstNonCritical) {
      CountNonCritical(row, type, &lastNonCritical);
    }
    mLayout.HasEc |= type == kTypeEc ? 1 : 0;
    mLayout.HasOa |= type == kTypeOemActivation ? 1 : 0;
    mLayout.HasFt |= type == kTypeFaultTolerance ? 1 : 0;
  }
  if (count != 0) {
    open.LastBlock = static_cast<u16>(count - 1);
    if (!FileRun(open)) {
      ClearLayout();
      return KIV_ERR_OUT_OF_MEMORY;
    }
  }
  mLayout.Built = true;
  return KIV_SUCCESS;
}

u32 GetLayoutRunCount(LayoutGroup group) {
  EnsureLayout();
  return ListCount(&RunsOf(group));
}
const LayoutRun* GetLayoutRun(LayoutGroup group, u32 index) { return RunAt(group, index); }

u32 GetAllRunCount() { return GetLayoutRunCount(LayoutGroup::All); }
u32 GetAllRunStart(u32 index) { return RunStart(LayoutGroup::All, index); }
u32 GetAllRunSize(u32 index) { return RunSize(LayoutGroup::All, index); }
u8 GetAllRunType(u32 index) {
  const LayoutRun* run = RunAt(LayoutGroup::All, index);
  return run != nullptr ? run->Type : 0;
}
u32 GetBootBlockRunCount() { return GetLayoutRunCount(LayoutGroup::Boot); }
u32 GetBootBlockRunStart(u32 index) { return RunStart(LayoutGroup::Boot, index); }
u32 GetBootBlockRunSize(u32 index) { return RunSize(LayoutGroup::Boot, index); }
u16 GetBootBlockRunFirstBlock(u32 index) { return RunFirstBlock(LayoutGroup::Boot, index); }
u32 GetMainBlockRunCount() { return GetLayoutRunCount(LayoutGroup::Main); }
u32 GetMainBlockRunStart(u32 index) { return RunStart(LayoutGroup::Main, index); }
u32 GetMainBlockRunSize(u32 index) { return RunSize(LayoutGroup::Main, index); }
u16 GetMainBlockRunFirstBlock(u32 index) { return RunFirstBlock(LayoutGroup::Main, index); }
u32 GetNvramRunCount() { return GetLayoutRunCount(LayoutGroup::Nvram); }
u32 GetNvramRunStart(u32 index) { return RunStart(LayoutGroup::Nvram, index); }
u32 GetNvramRunSize(u32 index) { return RunSize(LayoutGroup::Nvram, index); }
u16 GetNvramRunFirstBlock(u32 index) { return RunFirstBlock(LayoutGroup::Nvram, index); }
u32 GetType6RunCount() { return GetLayoutRunCount(LayoutGroup::Type6); }
u32 GetType6RunStart(u32 index) { return RunStart(LayoutGroup::Type6, index); }
u32 GetType6RunSize(u32 index) { return RunSize(LayoutGroup::Type6, index); }
u32 GetEcRunCount() { return GetLayoutRunCount(LayoutGroup::Ec); }
u32 GetEcRunStart(u32 index) { return RunStart(LayoutGroup::Ec, index); }
u32 GetEcRunSize(u32 index) { return RunSize(LayoutGroup::Ec, index); }
u32 GetOaRunCount() { return GetLayoutRunCount(LayoutGroup::OemActivation); }
u32 GetOaRunStart(u32 index) { return RunStart(LayoutGroup::OemActivation, index); }
u32 GetOaRunSize(u32 index) { return RunSize(LayoutGroup::OemActivation, index); }

u32 GetLayoutTotalSize() {
  EnsureLayout();
  return mLayout.TotalSize;
}
u8 HasEcBlock() {
  EnsureLayout();
  return mLayout.HasEc;
}
u8 HasOaBlock() {
  EnsureLayout();
  return mLayout.HasOa;
}
u8 HasFtBackupBlock() { return mLayout.HasFt; }

u32 GetNcbRunCount() {
  EnsureLayout();
  return mLayout.NcbCount;
}
u8 GetNcbRunType(u32 index) { return index < GetNcbRunCount() ? mLayout.Ncb[index].Type : 0; }
u32 GetNcbRunSize(u32 index) { return index < GetNcbRunCount() ? mLayout.Ncb[index].Size : 0; }
u32 GetNcbRunStart(u32 index) { return index < GetNcbRunCount() ? mLayout.Ncb[index].Start : kNcbUnset; }

bool GetEcBlockRange(u32* start, u32* size) {
  *start = kNoEcBlock;
  *size = 0;
  bool found = false;
  const BlockInfo* rows = BlockTableRows();
  const u32 count = rows != nullptr ? BlockTableRowCount() : 0;
  for (u32 i = 0; i < count; i++) {
    const BlockInfo row = rows[i];
    if (row.Type != kTypeEc) {
      continue;
    }
    if (!found) {
      *start = row.StAddr;
    }
    *size += u32{row.BlockSize};
    found = true;
  }
  return found;
}

// ---------------------------------------------------------------------------
// System ROM copy

u8* GetSystemRomImage() {
  if (mModel.RomRead) {
    mModel.FidFileKnown = false;
    return mModel.Rom;
  }
  if (mModel.Rom == nullptr) {
    // Filled by the read; its bytes are handed out only after a read that
    // succeeded (GetSystemRomReadStatus).
    mModel.Rom = static_cast<u8*>(MemAllocUncleared(gRomSize));
    if (mModel.Rom == nullptr) {
      mModel.ReadStatus = KIV_ERR_OUT_OF_MEMORY;
      return nullptr;
    }
    mModel.RomSize = gRomSize;
  }
  mModel.ReadStatus = ReadSystemRom(mModel.Rom);
  mModel.RomRead = mModel.ReadStatus == KIV_SUCCESS;
  return mModel.Rom;
}

KivStatus GetSystemRomReadStatus() { return mModel.ReadStatus; }
u32 GetSystemRomSize() { return mModel.RomSize; }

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
  bool result = false;
  const u64 limit = size >= sizeof(FvHeaderPrefix) ? size - sizeof(FvHeaderPrefix) : 0;
  u32 searchStart = 0;
  FirmwareVolumeRecord volume;
  while (FindFirmwareVolume(image, size, searchStart, &volume)) {
    FirmwareVolumeRecord* listed = ListPushBackNew(list);
    if (listed == nullptr) {
      return false;
    }
    *listed = volume;
    // The locator keeps the volume inside the image, so this neither wraps
    // nor stands still.
    const u64 volumeEnd = u64{volume.Offset} + volume.Length;
    if (volumeEnd > limit) {
      break;
    }
    result = true;
    searchStart = static_cast<u32>(volumeEnd);
  }
  return result;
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
  const u32 romSize = mModel.Rom == image && mModel.RomSize < size ? mModel.RomSize : size;
  const RomHoleScan scan = CollectRomHoles(image, romSize, &mModel.Volumes, mModel.Holes, mModel.SystemSlp);
  NoteRomHoleScan(scan);
  mModel.HoleCount = scan.HoleCount;
  mModel.SlpCount = scan.SlpCount;
  const u32 ncb = GetNcbRunCount();
  return mModel.HoleCount + ncb <= kRomHoleRows && (mModel.HoleCount > 0 || ncb > 0);
}

u32 GetSystemRomHoleCount() { return mModel.HoleCount; }
u8 SystemHasSlpHoles() { return mModel.SlpCount == kSlpHoleRows ? 1 : 0; }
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
  const bool readCopy = mModel.Rom == image;
  const u32 size = readCopy ? mModel.RomSize : gRomSize;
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
      length > kFidMaxSize || !bytes.Contains(at, length)) {
    return nullptr;
  }
  u8* copy = static_cast<u8*>(MemAlloc(length));
  if (copy == nullptr || !bytes.ReadBytes(at, copy, length)) {
    if (copy != nullptr) {
      (void)MemFree(copy);
    }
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
  mModel.FidFileKnown = image == mModel.Rom && size == mModel.RomSize;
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
  if (AllZero(&mModel.RomId.FirmwareGuid, sizeof(EFI_GUID)) || AllZero(mModel.RomId.FirmwareId, kFirmwareIdChars)) {
    return KIV_ERR_SYSTEM_ROM_ID_MISSING;
  }
  return KIV_SUCCESS;
}

const SystemRomId* GetSystemRomId() { return &mModel.RomId; }
u32 GetFidCandidateCount() { return mModel.CandidateCount; }
const FidCandidate* GetFidCandidate(u32 index) {
  return index < mModel.CandidateCount ? &mModel.Candidates[index] : nullptr;
}

// ---------------------------------------------------------------------------
// EC information block

namespace {

// The segment as mapped by the platform (in UEFI builds the identity).
struct EcSegment {
  void* Mapped;
  ByteReader Bytes;
};

bool MapEcSegment(EcSegment* segment) {
  segment->Mapped = gOsServices->MapPhysicalMemory(kEcSegmentBase, kEcSegmentSize);
  segment->Bytes = ByteReader(segment->Mapped, kEcSegmentSize);
  return segment->Mapped != nullptr;
}

void UnmapEcSegment(const EcSegment& segment) { (void)gOsServices->UnmapPhysicalMemory(segment.Mapped, kEcSegmentSize); }

bool FindEcInfoBlock(const ByteReader& segment, RomEcInfoBlock* block) {
  u64 at = 0;
  for (u64 from = 0; segment.Find(from, kEcbSignature, sizeof kEcbSignature, &at); from = at + 1) {
    // A block whose record would leave the segment is not one.
    if (segment.Read(at, block)) {
      return true;
    }
  }
  return false;
}

}  // namespace

int LocateEcInfoBlock() {
  mModel.HasEcb = false;
  EcSegment segment;
  if (!MapEcSegment(&segment)) {
    return -1;
  }
  mModel.HasEcb = FindEcInfoBlock(segment.Bytes, &mModel.Ecb);
  UnmapEcSegment(segment);
  return mModel.HasEcb ? 1 : 0;
}

const RomEcInfoBlock* GetEcInfoBlock() { return mModel.HasEcb ? &mModel.Ecb : nullptr; }

u8 CheckEcInfoMessage() {
  EcSegment segment;
  if (!MapEcSegment(&segment)) {
    return 0;
  }
  RomEcInfoBlock block;
  u8 result = 1;
  if (FindEcInfoBlock(segment.Bytes, &block)) {
    mModel.Ecb = block;
    mModel.HasEcb = true;
    const u8 flags = block.Flags;
    for (u32 bit = 0; bit < 4; bit++) {
      if ((flags & (0x10u << bit)) == 0) {
        continue;
      }
      const u16 offset = block.MessageOffset[bit];
      ByteReader text;
      if (segment.Bytes.Tail(offset, &text) && text.Size() != 0) {
        // The text ends at its terminator or at the segment's end.
        const void* terminator = memchr(text.Data(), 0, static_cast<size_t>(text.Size()));
        const u64 length =
            terminator != nullptr ? static_cast<u64>(static_cast<const u8*>(terminator) - text.Data()) : text.Size();
        gPrint("%.*s\n", static_cast<int>(length), reinterpret_cast<const char*>(text.Data()));
      }
      result = 0;
      break;
    }
  }
  UnmapEcSegment(segment);
  return result;
}

// ---------------------------------------------------------------------------
// Firmware password

KivStatus AskBiosPassword() {
  if (GetHxprVersion() == 0) {
    return KIV_SUCCESS;
  }
  const PrintFunction saved = gPrint;
  if (IsQuietSelected() || IsDefAnsSelected()) {
    gPrint = ConsolePrint;
  }
  u16 maximum = 0;
  u8 status = 0;
  char prompt[kHxprMessageMaxLength + 1];
  if (!QueryFirmwarePassword(&maximum, &status, prompt, sizeof prompt)) {
    gPrint = saved;
    return KIV_SUCCESS;
  }
  // From here the endings with 155 leave the console printer in place, so
  // the error report that follows is seen in quiet mode too.
  if ((status & kPasswordLockedOut) != 0) {
    if (prompt[0] != '\0') {
      gPrint(" - %s\n", prompt);
    }
    return KIV_ERR_PASSWORD_RETRY;
  }
  gPrint(" - Please enter password and then press enter.\n");
  bool accepted = false;
  do {
    gPrint(" - %s: ", prompt[0] != '\0' ? prompt : "Password");
    char* line = nullptr;
    // Only an answer of the firmware clears this: a send it never saw ends
    // the step instead of asking again for ever.
    status = kPasswordLockedOut;
    const KivStatus read = ReadMaskedLine(maximum, &line);
    if (read != KIV_SUCCESS) {
      return read;
    }
    if (line == nullptr) {
      return KIV_ERR_PASSWORD_RETRY;
    }
    accepted = SendFirmwarePassword(line, &status);
    // The typed text is wiped as soon as the firmware has seen it.
    FreeMaskedLine(line);
    const char* answer = GetPasswordMessage();
    if (answer != nullptr) {
      gPrint("%s", answer);
    }
  } while (!accepted && (status & kPasswordLockedOut) == 0);
  if (!accepted) {
    if ((HxprAnswerStatus() & HXPR_RS_MESSAGE) != 0) {
      gReport = ReportSilently;
    }
    return KIV_ERR_PASSWORD_RETRY;
  }
  gPrint = saved;
  return KIV_SUCCESS;
}

u8 LoadQzRegionInfo() { return InitQzSorrel() || InitQzEntire() ? 1 : 0; }
