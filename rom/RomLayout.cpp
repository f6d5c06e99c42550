// The system ROM's layout: the runs of the block table, grouped by block
// type, and the non-critical runs; the EC information block in memory.
#include "RomLayout.h"

#include <string.h>

#include "ByteReader.h"
#include "ConsoleOutput.h"
#include "InitBiosInfo.h"
#include "KivCore.h"
#include "QzRegion.h"
#include "RomScan.h"

namespace {

// These block types are grouped here beside the shared kBlockType constants. Every type from
// kTypeFirstNonCritical up is non-critical.
constexpr u8 kTypeOemActivation = 74;
constexpr u8 kTypeFaultTolerance = 126;
constexpr u8 kTypeFirstNonCritical = 0x80;

// The layout built from the block table, kept until ClearLayout. Runs is indexed by LayoutGroup,
// and each run sits in All plus at most one other list.
struct SystemLayout {
  ItemList<LayoutRun> Runs[kLayoutGroups];
  u32 TotalSize = {};
  u8 HasEc = {};
  u8 HasOa = {};
  u8 HasFt = {};
  // Ncb gets one row each time the non-critical type changes, up to kNcbRunRows. NcbCount counts
  // the rows in use.
  NcbRun Ncb[kNcbRunRows] = {};
  u32 NcbCount = {};
  bool Built = {};
};

// The copy of the EC information block found in memory.
struct EcInfoCopy {
  RomEcInfoBlock Ecb = {};
  bool HasEcb = {};
};

// Both objects are initialized at compile time, but their lists still need InitLayoutState's
// ListInit before any other use.
constinit SystemLayout mLayout;
constinit EcInfoCopy mEcCopy;

constexpr char kEcbSignature[] = {'$', 'E', 'C', 'B'};

// ---------------------------------------------------------------------------
// Layout

ItemList<LayoutRun>& RunsOf(LayoutGroup group) { return mLayout.Runs[static_cast<u8>(group)]; }

// The group a run is filed in besides the all-runs list; All for none.
LayoutGroup GroupOfType(u8 type) {
  // A type below 0x80 with no group of its own is filed in All only.
  switch (type) {
    case kBlockTypeBoot:
      return LayoutGroup::Boot;
    case kBlockTypeMain:
      return LayoutGroup::Main;
    case kBlockTypeNvram:
      return LayoutGroup::Nvram;
    case kBlockTypeNvramBackup:
      return LayoutGroup::Type6;
    case kBlockTypeEc:
      return LayoutGroup::Ec;
    case kTypeOemActivation:
      return LayoutGroup::OemActivation;
    case kTypeFaultTolerance:
      return LayoutGroup::FaultTolerance;
    default:
      return type >= kTypeFirstNonCritical ? LayoutGroup::NonCritical : LayoutGroup::All;
  }
}

// The group list is pushed before All. If the push into All fails, the run stays in its group
// only, and BuildSystemRomLayout then clears the whole layout.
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

// Empties the lists but keeps them initialized, and leaves the EC copy alone; ClearLayoutState
// clears both.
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

// lastType follows only non-critical types, so rows of one such type separated by critical blocks
// add to the same row. For example, types 0x80, Main, 0x80 give one row whose start is the first
// block's and whose size sums both 0x80 blocks.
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

// Building is cached by Built, so this does nothing after a success. An out-of-memory failure
// leaves the layout empty, and the build is tried again on the next call.
void EnsureLayout() { (void)BuildSystemRomLayout(); }

const LayoutRun* RunAt(LayoutGroup group, u32 index) {
  EnsureLayout();
  ItemList<LayoutRun>& list = RunsOf(group);
  // An index past the list's end gives nullptr, which the accessors below turn into 0.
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

}  // namespace

// ---------------------------------------------------------------------------
// Lifecycle and layout

void romscan::InitLayoutState() {
  for (ItemList<LayoutRun>& list : mLayout.Runs) {
    ListInit(&list);
  }
  ClearLayoutState();
}

void romscan::ClearLayoutState() {
  ClearLayout();
  mEcCopy = {};
}

// Splits the block table into runs of consecutive rows of one type. For example, Boot, Boot, Main
// gives {Boot, blocks 0–1} and {Main, block 2}. Each run starts at its first row's StAddr and sums
// its rows' sizes; TotalSize sums all rows.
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
      // Size starts at 0 because the current row is added just below, like every later row of the
      // run.
      open = {type, static_cast<u16>(i), static_cast<u16>(i), u32{row.StAddr}, 0};
    }
    open.Size += u32{row.BlockSize};
    if (type >= kTypeFirstNonCritical) {
      CountNonCritical(row, type, &lastNonCritical);
    }
    mLayout.HasEc |= type == kBlockTypeEc ? 1 : 0;
    mLayout.HasOa |= type == kTypeOemActivation ? 1 : 0;
    mLayout.HasFt |= type == kTypeFaultTolerance ? 1 : 0;
  }
  // The last run is filed after the loop, since no type change closes it.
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
// Each of these accessors checks the index against GetNcbRunCount, which builds the layout first.
// Out of range gives type 0, size 0 and start kNcbUnset.
u8 GetNcbRunType(u32 index) { return index < GetNcbRunCount() ? mLayout.Ncb[index].Type : 0; }
u32 GetNcbRunSize(u32 index) { return index < GetNcbRunCount() ? mLayout.Ncb[index].Size : 0; }
u32 GetNcbRunStart(u32 index) { return index < GetNcbRunCount() ? mLayout.Ncb[index].Start : kNcbUnset; }

// Reads the block table directly, not the layout. start is the first EC row's address, and size
// sums every EC row, whether or not they are adjacent. With no EC row, start is kNoEcBlock and the
// result is false.
bool GetEcBlockRange(u32* start, u32* size) {
  *start = kNoEcBlock;
  *size = 0;
  bool found = false;
  const BlockInfo* rows = BlockTableRows();
  const u32 count = rows != nullptr ? BlockTableRowCount() : 0;
  for (u32 i = 0; i < count; i++) {
    const BlockInfo row = rows[i];
    if (row.Type != kBlockTypeEc) {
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
// EC information block

namespace {

// The segment as mapped by the platform (in UEFI builds the identity).
struct EcSegment {
  // Mapped holds what MapPhysicalMemory returned, which is needed again to unmap.
  void* Mapped;
  ByteReader Bytes;
};

// Bytes is set even when the map fails, as a view of null; callers use it only when the result is
// true.
bool MapEcSegment(EcSegment* segment) {
  segment->Mapped = gOsServices->MapPhysicalMemory(kEcSegmentBase, kEcSegmentSize);
  segment->Bytes = ByteReader(segment->Mapped, kEcSegmentSize);
  return segment->Mapped != nullptr;
}

void UnmapEcSegment(const EcSegment& segment) {
  (void)gOsServices->UnmapPhysicalMemory(segment.Mapped, kEcSegmentSize);
}

// Each "$ECB" hit is tried in turn, and the first whose whole record fits in the segment is copied
// into block.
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

// Returns -1 when the segment cannot be mapped, 1 when a block was found and copied, and 0
// otherwise. HasEcb is cleared first so that a failure leaves no old copy behind.
int LocateEcInfoBlock() {
  mEcCopy.HasEcb = false;
  EcSegment segment;
  if (!MapEcSegment(&segment)) {
    return -1;
  }
  mEcCopy.HasEcb = FindEcInfoBlock(segment.Bytes, &mEcCopy.Ecb);
  UnmapEcSegment(segment);
  return mEcCopy.HasEcb ? 1 : 0;
}

const RomEcInfoBlock* GetEcInfoBlock() { return mEcCopy.HasEcb ? &mEcCopy.Ecb : nullptr; }

// Returns 0 when the map fails or a message is flagged, and 1 otherwise. Flag bits 4–7 select
// MessageOffset[0..3], and only the lowest set bit is used, so flags 0x60 prints message 1 and
// stops.
u8 CheckEcInfoMessage() {
  EcSegment segment;
  if (!MapEcSegment(&segment)) {
    return 0;
  }
  RomEcInfoBlock block;
  u8 result = 1;
  if (FindEcInfoBlock(segment.Bytes, &block)) {
    mEcCopy.Ecb = block;
    mEcCopy.HasEcb = true;
    const u8 flags = block.Flags;
    for (u32 bit = 0; bit < 4; bit++) {
      if ((flags & (0x10u << bit)) == 0) {
        continue;
      }
      const u16 offset = block.MessageOffset[bit];
      ByteReader text;
      // An offset outside the segment, or at its end, prints nothing but still counts as a flagged
      // message.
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
// InitQzEntire runs only when InitQzSorrel returns false.
u8 LoadQzRegionInfo() { return InitQzSorrel() || InitQzEntire() ? 1 : 0; }
