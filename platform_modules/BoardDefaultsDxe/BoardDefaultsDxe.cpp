// BoardDefaultsDxe: the board type's hook table published as a protocol,
// the setup defaults merged after PCI enumeration, and the board's PCDs.
#include "BoardDefaultsDxe.h"

#include <string.h>

#include "BoardIo.h"
#include "DxeServices.h"
#include "ByteReader.h"
#include "KivBase.h"
#include "ModuleLib.h"
#include "PlatformGuids.h"
#include "SetupVariable.h"

namespace {

// The hook slots take no arguments, so what they need lives here for the
// boot: the services, the PCD protocol, the caches and the published rows.
struct BoardDefaultsState {
  // Set by both InitBoardHookTable and BoardInitEntry. Every boot- and runtime-service helper
  // below reads it.
  EFI_SYSTEM_TABLE* systemTable;
  // Set only by InitBoardHookTable once the PCD protocol is found. The Pcd helpers and SetPcd
  // dereference it without a check.
  const PCD_PPI* pcd;
  // Each flag marks whether its cached byte has been read. ResetBoardDefaults clears both, so the
  // next call reads the hardware again.
  bool seriesRead;
  u8 series;
  bool revisionRead;
  u8 revision;
  // One row area per board type, in kBoardTypes order. PublishBoardRows publishes an area's
  // address through a PCD, and the area stays valid because mState is static.
  BoardRow rowAreas[4][kBoardRowsPerArea];
};
constinit BoardDefaultsState mState{};

// In kBoardTypes order. Slot 0 is the type's board init, run once PCI enumeration completes. Slot
// 1 applies the platform-configuration HOB at ready-to-boot. Slot 2 is a no-op run at
// exit-boot-services.
constexpr BoardHookTable kBoardHookTables[] = {
    {{InitBoardById, ApplyPlatformConfigHob, BoardHookNoOp}},
    {{InitBoardByIdType3, ApplyPlatformConfigHob, BoardHookNoOp}},
    {{InitBoardByIdType4, ApplyPlatformConfigHob, BoardHookNoOp}},
    {{InitBoardByIdType7, ApplyPlatformConfigHob, BoardHookNoOp}},
};
// The index found here selects both the hook table and the row area. Type 7, for example, maps to
// index 3.
constexpr u8 kBoardTypes[] = {2, 3, 4, 7};

// The index of a board type in the tables above, or -1.
int BoardTypeIndex(u8 boardType) {
  // Linear search. A type not listed, such as 5, gets -1, which gives no hook table and no row
  // area.
  for (size_t index = 0; index < KIV_ARRAY_COUNT(kBoardTypes); index++) {
    if (kBoardTypes[index] == boardType) {
      return static_cast<int>(index);
    }
  }
  return -1;
}

// Valid only after an entry point has stored the system table.
EFI_BOOT_SERVICES* BootServices() { return mState.systemTable->BootServices; }
EFI_RUNTIME_SERVICES* RuntimeServices() { return mState.systemTable->RuntimeServices; }

// --- PCDs: the slots have no caller to report to, so a refused write
// leaves that PCD at its default and the board goes on. ---
u8 Pcd8(UINTN token) { return mState.pcd->Get8(token); }
u16 Pcd16(UINTN token) { return mState.pcd->Get16(token); }
BOOLEAN PcdBool(UINTN token) { return mState.pcd->GetBool(token); }

// The value is narrowed by a cast, so a U8 write of 0x1FF stores 0xFF. Bool maps any non-zero
// value to 1. The Set statuses are discarded.
void SetPcd(const BoardPcdWrite& write) {
  const PCD_PPI* pcd = mState.pcd;
  switch (write.Width) {
    case PcdWidth::U8:
      (void)pcd->Set8(write.Token, static_cast<u8>(write.Value));
      break;
    case PcdWidth::U16:
      (void)pcd->Set16(write.Token, static_cast<u16>(write.Value));
      break;
    case PcdWidth::U32:
      (void)pcd->Set32(write.Token, static_cast<u32>(write.Value));
      break;
    case PcdWidth::U64:
      (void)pcd->Set64(write.Token, write.Value);
      break;
    case PcdWidth::Bool:
      (void)pcd->SetBool(write.Token, write.Value != 0 ? 1 : 0);
      break;
  }
}

template <size_t N>
void SetPcds(const BoardPcdWrite (&writes)[N]) {
  // Writes run in array order, so for a repeated token the later write is the one that stays.
  for (const BoardPcdWrite& write : writes) {
    SetPcd(write);
  }
}

// Short names so the PCD tables below stay readable.
constexpr PcdWidth U8 = PcdWidth::U8;
constexpr PcdWidth U32 = PcdWidth::U32;
constexpr PcdWidth U64 = PcdWidth::U64;
constexpr PcdWidth Bool = PcdWidth::Bool;

// The pad values the board types write (group in bits 16-20, pad in 0-8).
constexpr BoardPcdWrite kType2Pcds[] = {{73, U32, 0x090E0007}, {68, U32, 0x090C0009}, {260, Bool, 1},
                                        {259, U8, 110},        {258, U8, 5},          {284, Bool, 0}};
// The same writes as type 2 without token 68. InitBoardByIdType3 writes 68 itself, depending on
// the board id.
constexpr BoardPcdWrite kType3Pcds[] = {
    {73, U32, 0x090E0007}, {260, Bool, 1}, {259, U8, 110}, {258, U8, 5}, {284, Bool, 0}};
// Differs from type 2 only in the value written to token 68.
constexpr BoardPcdWrite kType7Pcds[] = {{73, U32, 0x090E0007}, {68, U32, 0x0908000E}, {260, Bool, 1},
                                        {259, U8, 110},        {258, U8, 5},          {284, Bool, 0}};
// Written after kType7Pcds for board id 12. It zeroes tokens 73, 68, 260, 259 and 258 and leaves
// 284 as type 7 set it.
constexpr BoardPcdWrite kType7Id12Pcds[] = {{73, U32, 0}, {68, U32, 0}, {260, Bool, 0}, {259, U8, 0}, {258, U8, 0}};
constexpr BoardPcdWrite kType4Id63Pcds[] = {
    {526, U32, 0x090E0003}, {298, U32, 0x090E0011}, {290, U32, 0x090B0008}, {85, U32, 0x090B000C}, {84, U8, 0},
    {349, U32, 0x090B000A}, {44, U32, 0x0902000D}};
constexpr BoardPcdWrite kCommonType4Pcds[] = {{73, U32, 0x090E0007},
                                              {68, U32, 0x090E0008},
                                              {260, Bool, 1},
                                              {259, U8, 110},
                                              {258, U8, 5},
                                              {284, Bool, 0},
                                              {18, U8, 3},
                                              {261, U8, 1},
                                              {262, U8, 2},
                                              {94, Bool, 0},
                                              {80, Bool, 0},
                                              {131, Bool, 0},
                                              {133, Bool, 0},
                                              {132, Bool, 0},
                                              {357, U8, 0},
                                              {283, U32, 0},
                                              {46, Bool, 1},
                                              {62, U8, 1},
                                              {63, U8, 1},
                                              {64, U8, 1},
                                              {65, U8, 1},
                                              {66, U8, 1},
                                              {67, U8, 1},
                                              {338, Bool, 1},
                                              {337, Bool, 1},
                                              {335, Bool, 1},
                                              {336, Bool, 1},
                                              {281, Bool, 1},
                                              {339, Bool, 1},
                                              {15, Bool, 1},
                                              {253, U32, 0x09050003},
                                              {16, Bool, 1},
                                              {17, Bool, 1}};

// --- Override sets ---

bool NameEquals(const CHAR16* left, const CHAR16* right) {
  // Walks both strings until a mismatch or the end of left. They are equal only when both end at
  // the same place, so "Setup" does not match "SaSetup". Both pointers must be non-null.
  while (*left != 0 && *left == *right) {
    left++;
    right++;
  }
  return *left == *right;
}

bool SameVariable(const VariableDefaultOverride& left, const VariableDefaultOverride& right) {
  // A variable is identified by its name and GUID. The size field is not compared.
  return NameEquals(left.Name, right.Name) && CompareGuid(left.Guid, right.Guid);
}

void* AllocatePool(UINTN size) {
  void* buffer = nullptr;
  // Any allocation failure is reported as null. The buffer comes from the boot-services pool and
  // is released with FreePool.
  if (EfiError(BootServices()->AllocatePool(EfiBootServicesData, size, &buffer))) {
    return nullptr;
  }
  return buffer;
}

// Null is ignored, so callers can free a row pointer that was never allocated.
void FreePool(void* buffer) {
  if (buffer != nullptr) {
    (void)BootServices()->FreePool(buffer);
  }
}

// A pool copy of the rows; null for no rows or when the pool is out.
VariableDefaultRow* CopyRows(const VariableDefaultRow* rows, u64 count) {
  // A count of 0 also gives null, so a null result is only a failure when count is non-zero. Both
  // callers skip empty row lists before calling.
  if (count == 0) {
    return nullptr;
  }
  auto* copy = static_cast<VariableDefaultRow*>(AllocatePool(static_cast<UINTN>(count) * sizeof(VariableDefaultRow)));
  if (copy != nullptr) {
    memcpy(copy, rows, static_cast<size_t>(count) * sizeof(VariableDefaultRow));
  }
  return copy;
}

// Rows match by width and offset only. A width-2 row and a width-1 row at offset 1801 are
// different places.
bool SameRowPlace(const VariableDefaultRow& left, const VariableDefaultRow& right) {
  return left.Width == right.Width && left.Offset == right.Offset;
}

// The set entry's rows over the list entry's: a row of the same width and
// offset takes the new value, the others are appended. False when the pool
// is out (the entry keeps its rows).
bool MergeRows(VariableDefaultOverride& entry, const VariableDefaultOverride& update) {
  // An update without rows leaves the entry as it is.
  if (update.RowCount == 0) {
    return true;
  }
  // An entry without rows simply takes a pool copy of the update's rows.
  if (entry.RowCount == 0) {
    VariableDefaultRow* rows = CopyRows(update.Rows, update.RowCount);
    if (rows == nullptr) {
      return false;
    }
    entry.Rows = rows;
    entry.RowCount = update.RowCount;
    return true;
  }
  // Sized for the worst case, where every update row is appended. Base Setup (6 rows) plus kA (2
  // rows) allocates 8, then ends with a count of 7 because 2152 is replaced and 2153 is appended.
  const u64 capacity = entry.RowCount + update.RowCount;
  auto* rows =
      static_cast<VariableDefaultRow*>(AllocatePool(static_cast<UINTN>(capacity) * sizeof(VariableDefaultRow)));
  if (rows == nullptr) {
    return false;
  }
  memcpy(rows, entry.Rows, static_cast<size_t>(entry.RowCount) * sizeof(VariableDefaultRow));
  u64 count = entry.RowCount;
  for (u64 index = 0; index < update.RowCount; index++) {
    const VariableDefaultRow& row = update.Rows[index];
    bool replaced = false;
    // Scans only the entry's original rows, not rows appended earlier in this loop, and updates
    // every matching row. Two update rows at the same place would therefore both be appended.
    for (u64 existing = 0; existing < entry.RowCount; existing++) {
      if (SameRowPlace(rows[existing], row)) {
        rows[existing].Value = row.Value;
        replaced = true;
      }
    }
    if (!replaced) {
      rows[count++] = row;
    }
  }
  // The old rows are always pool copies, made by AppendEntry or an earlier merge, so they can be
  // freed here.
  FreePool(const_cast<VariableDefaultRow*>(entry.Rows));
  entry.Rows = rows;
  entry.RowCount = count;
  return true;
}

// Appends a copy of the set entry (its rows copied) to the list.
bool AppendEntry(VariableDefaultOverride** list, UINTN* count, const VariableDefaultOverride& entry) {
  // The list grows by exactly one entry on each call. The old array is copied over and then freed.
  auto* grown = static_cast<VariableDefaultOverride*>(AllocatePool((*count + 1) * sizeof(VariableDefaultOverride)));
  if (grown == nullptr) {
    return false;
  }
  // Only the rows are duplicated; the other fields are copied as they are.
  VariableDefaultOverride copy = entry;
  copy.Rows = nullptr;
  copy.RowCount = 0;
  if (entry.RowCount != 0) {
    VariableDefaultRow* rows = CopyRows(entry.Rows, entry.RowCount);
    // On failure the grown array is released and the list and count stay unchanged.
    if (rows == nullptr) {
      FreePool(grown);
      return false;
    }
    copy.Rows = rows;
    copy.RowCount = entry.RowCount;
  }
  // On the first append there is no list to copy, and FreePool then ignores the null *list.
  if (*count != 0) {
    memcpy(grown, *list, *count * sizeof(VariableDefaultOverride));
  }
  grown[*count] = copy;
  FreePool(*list);
  *list = grown;
  (*count)++;
  return true;
}

void MergeSet(VariableDefaultOverride** list, UINTN* count, OverrideSetId id) {
  // id must be below Count.
  const OverrideSet set = BoardOverrideSet(id);
  MergeVariableDefaults(list, count, set.Entries, set.Count);
}

// --- Board facts ---

u32 BoardId() { return Pcd16(kPcdBoardId); }

// Reads configuration byte 0xFC of bus 0, device 0, function 0.
bool HostBridgeByteIs4() { return PciRead8(0, 0, 0, 0xFC) == 4; }

template <size_t N>
bool IdIn(u32 id, const u32 (&ids)[N]) {
  for (u32 listed : ids) {
    if (listed == id) {
      return true;
    }
  }
  return false;
}

// The root-port group of a port: its private-register port id and first
// port index; false past the six groups.
bool RootPortGroup(u32 portIndex, u8* portId, u32* firstPort) {
  // Port 9, for example, is in group 2, so it gets port id 0x82 and first port 8. Ports 24 and
  // above fall past the six groups.
  constexpr u32 kPortsPerGroup = 4;
  constexpr u32 kGroups = 6;
  const u32 group = portIndex / kPortsPerGroup;
  if (group >= kGroups) {
    return false;
  }
  *portId = static_cast<u8>(0x80 + group);
  *firstPort = group * kPortsPerGroup;
  return true;
}

// --- Board initialisation, common part ---

// The override sets of a board type: those of the first row that lists the
// board id, then those that the processor, the host bridge byte and the
// chipset revision add, then one for every board. Count ends a list and
// stands for "none".
struct IdSets {
  // For a board with one id, that id fills all three places, so IdIn still matches it.
  u32 ids[3];  // unused places repeat an id
  // Merged in this order. A list shorter than five ends at Count; a full list, such as id 22's,
  // uses all five.
  OverrideSetId sets[5];
};
struct OverrideSelection {
  const IdSets* byId;
  size_t byIdCount;
  OverrideSetId processorSet;   // when the processor signature is the board's
  OverrideSetId hostBridgeSet;  // when the host bridge byte holds 4
  OverrideSetId revisionSet;    // when the chipset revision is not 0
  OverrideSetId alwaysSet;
};

using enum OverrideSetId;
// The first row that lists the id wins. Ids 5 and 14 share a row, as do 25, 26 and 29. Within a
// row, a later set's row at the same width and offset overrides an earlier set's row.
constexpr IdSets kType2ById[] = {
    {{21, 21, 21}, {Base, A, Count}},    {{20, 20, 20}, {Base, C, D, E, Count}}, {{19, 19, 19}, {Base, F, Count}},
    {{18, 18, 18}, {Base, C, E, Count}}, {{16, 16, 16}, {Base, Count}},          {{5, 14, 5}, {Base, G, H, Count}},
    {{22, 22, 22}, {Base, I, J, E, H}},  {{23, 23, 23}, {Base, C, E, H, Count}}, {{25, 26, 29}, {Base, K, Count}},
    {{27, 27, 27}, {Base, L, Count}},    {{28, 30, 31}, {M, Base, K, Count}},
};
constexpr IdSets kType3ById[] = {
    {{1, 2, 4}, {Base3, R, S, Count}}, {{3, 3, 3}, {Base3b, S, Count}}, {{15, 15, 15}, {Base3, Count}}};
constexpr IdSets kType4ById[] = {{{63, 63, 63}, {T, Count}}};
constexpr IdSets kType7ById[] = {{{10, 11, 10}, {Base7, U, Count}}, {{12, 12, 12}, {Base7b, Count}}};

// Type 2 adds N for the matching processor signature, P when the host bridge byte is 4 and Q on a
// non-zero chipset revision, and adds no set for every board.
constexpr OverrideSelection kType2Selection = {kType2ById, KIV_ARRAY_COUNT(kType2ById), N, P, Q, Count};
constexpr OverrideSelection kType3Selection = {kType3ById, KIV_ARRAY_COUNT(kType3ById), Count, P3, Q3, Count};
// Type 4 takes its sets from its board id alone.
constexpr OverrideSelection kType4Selection = {kType4ById, KIV_ARRAY_COUNT(kType4ById), Count, Count, Count, Count};
// Type 7 also merges N7 for every board.
constexpr OverrideSelection kType7Selection = {kType7ById, KIV_ARRAY_COUNT(kType7ById), Count, P7, Q7, N7};

// Merges the board's override sets and publishes them; the list is freed
// whatever the pool allowed, and the board PCDs follow in any case.
void MergeAndPublishDefaults(const OverrideSelection& selection, u32 id) {
  // The list starts empty, so the first merged set is appended entry by entry, row-less entries
  // included.
  VariableDefaultOverride* list = nullptr;
  UINTN count = 0;
  for (size_t row = 0; row < selection.byIdCount; row++) {
    // An id in no row gets no by-id sets, but the processor, host bridge, revision and always sets
    // below are still checked.
    if (IdIn(id, selection.byId[row].ids)) {
      for (OverrideSetId set : selection.byId[row].sets) {
        if (set == Count) {
          break;
        }
        MergeSet(&list, &count, set);
      }
      break;
    }
  }
  if (selection.processorSet != Count && GetCpuSignature() == kOverrideCpuSignature) {
    MergeSet(&list, &count, selection.processorSet);
  }
  if (selection.hostBridgeSet != Count && HostBridgeByteIs4()) {
    MergeSet(&list, &count, selection.hostBridgeSet);
  }
  if (selection.revisionSet != Count && GetChipsetRevision() != 0) {
    MergeSet(&list, &count, selection.revisionSet);
  }
  if (selection.alwaysSet != Count) {
    MergeSet(&list, &count, selection.alwaysSet);
  }
  (void)PublishSetupDefaults(list, count);
  FreeVariableDefaults(list, count);
}

// Rows of the board type's area; PCD 513/514 only when asked and they fit.
void PublishBoardRows(u8 boardType, UINTN rowCount, bool publishAlways, UINTN fallbackRowCount = 0) {
  BoardRow* area = BoardRowArea(boardType);
  u32 counter = 0;
  // Passes rowCount * sizeof(BoardRow) bytes, so AddBoardRows divides back to rowCount. The
  // counter starts at 0 on each call, so rows are written from the start of the area.
  EFI_STATUS status = AddBoardRows(area, &counter, kBoardRowSource, rowCount * sizeof(BoardRow));
  // A refused first call adds no rows and leaves counter unchanged, so the retry starts at 0. Type
  // 4 asks for 3 rows and falls back to 2.
  if (EfiError(status) && fallbackRowCount != 0) {
    status = AddBoardRows(area, &counter, kBoardRowSource, fallbackRowCount * sizeof(BoardRow));
  }
  // The counter holds only the rows AddBoardRows kept (selector 0). With publishAlways, used by
  // types 3 and 7, the PCDs are written even after a refused call.
  if (!EfiError(status) || publishAlways) {
    (void)mState.pcd->Set64(kPcdBoardRowArea, reinterpret_cast<uintptr_t>(area));
    (void)mState.pcd->Set32(kPcdBoardRowCount, counter);
  }
}

void SetRootPortPresent(BOOLEAN present) { SetPcd({kPcdRootPortPresent, Bool, present}); }

// The steps after the board type's own PCDs, the same for every type.
EFI_STATUS FinishBoardInit() {
  // The callback's address is published as a 64-bit PCD value.
  SetPcd({kPcdBoardIdCallback, U64, reinterpret_cast<uintptr_t>(&GetBoardIdCallback)});
  void* name = mState.pcd->GetPtr(kPcdBoardNameSource);
  // The name is copied only when the source PCD has a pointer and the protocol provides GetSize.
  if (name != nullptr && mState.pcd->GetSize != nullptr) {
    UINTN size = mState.pcd->GetSize(kPcdBoardNameSource);
    (void)mState.pcd->SetPtr(kPcdBoardNameCopy, &size, name);
  }
  // Runs after the board type's PCD writes, so the variables read the values just set.
  WriteBoardInfoVariables();
  return EFI_SUCCESS;
}

const BoardHookTable* LocateBoardHookTable() {
  void* table = nullptr;
  // Null when the protocol is not installed.
  if (EfiError(BootServices()->LocateProtocol(&gBoardHookProtocolGuid, nullptr, &table))) {
    return nullptr;
  }
  return static_cast<const BoardHookTable*>(table);
}

// A notify event that also runs once now, for a protocol installed before
// the driver was loaded.
void NotifyOnProtocol(const EFI_GUID& protocol, EFI_EVENT_NOTIFY notify) {
  EFI_EVENT event = nullptr;
  void* registration = nullptr;
  // Without the event the board misses that moment; nothing else depends on it.
  (void)CreateProtocolNotifyEvent(BootServices(), protocol, notify, nullptr, true, &registration, &event);
}

void NotifyOnGroup(const EFI_GUID& group, EFI_EVENT_NOTIFY notify) {
  // Signalled as a member of the given event group at TPL_CALLBACK.
  EFI_EVENT event = nullptr;
  // Without the event the board misses that moment; nothing else depends on it.
  (void)BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, nullptr, &group, &event);
}

}  // namespace

// --- Hook table and protocol ---

const BoardHookTable* BoardHookTableFor(u8 boardType) {
  // An unknown board type gets null, which InstallBoardHookProtocol refuses with
  // EFI_INVALID_PARAMETER.
  const int index = BoardTypeIndex(boardType);
  return index < 0 ? nullptr : &kBoardHookTables[index];
}

EFI_STATUS InstallBoardHookProtocol(const BoardHookTable* table) {
  if (table == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HANDLE handle = nullptr;
  // Each call installs the table on a new handle. The const is cast away only to match the
  // interface parameter.
  return BootServices()->InstallProtocolInterface(&handle, &gBoardHookProtocolGuid, EFI_NATIVE_INTERFACE,
                                                  const_cast<BoardHookTable*>(table));
}

// Clears the system table, the PCD pointer, both caches and the row areas.
void ResetBoardDefaults() { mState = BoardDefaultsState{}; }

extern "C" EFI_STATUS EFIAPI InitBoardHookTable(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  // The reset comes first because it also clears the system table that is stored on the next line.
  ResetBoardDefaults();
  mState.systemTable = SystemTable;
  void* pcd = nullptr;
  // A successful lookup that still returns a null interface is treated like a failed one.
  if (EfiError(BootServices()->LocateProtocol(&EFI_PCD_PROTOCOL_GUID, nullptr, &pcd)) || pcd == nullptr) {
    // Without PCDs the board type is unknown: no table, as for a board this
    // image does not serve.
    return EFI_SUCCESS;
  }
  mState.pcd = static_cast<const PCD_PPI*>(pcd);
  // A board without a table runs with the image's built-in defaults.
  (void)InstallBoardHookProtocol(BoardHookTableFor(Pcd8(kPcdBoardType)));
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI BoardInitEntry(EFI_HANDLE, EFI_SYSTEM_TABLE* SystemTable) {
  // This entry point does not set mState.pcd. The slots' PCD calls depend on InitBoardHookTable
  // having set it.
  mState.systemTable = SystemTable;
  NotifyOnProtocol(gEfiPciEnumerationCompleteProtocolGuid, OnPciEnumerationComplete);
  NotifyOnGroup(EFI_END_OF_DXE_EVENT_GROUP_GUID, CloseEventOnSignal);
  NotifyOnProtocol(EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, OnSmmReadyToLock);
  // Hdr.Revision holds the major version in its upper 16 bits, so the ready-to-boot hook is
  // registered only for major revision 2 or later.
  if (SystemTable->Hdr.Revision > 0x1FFFF) {
    NotifyOnGroup(kEfiEventReadyToBootGuid, OnReadyToBootBoardHook);
  }
  NotifyOnGroup(gEfiEventExitBootServicesGuid, OnExitBootServicesBoardHook);
  return EFI_SUCCESS;
}

// --- Events ---

extern "C" void EFIAPI OnPciEnumerationComplete(EFI_EVENT Event, void*) {
  void* enumeration = nullptr;
  // The notify also runs once at registration, possibly before enumeration completes. Without the
  // protocol it returns and keeps the event for a later signal.
  if (EfiError(BootServices()->LocateProtocol(&gEfiPciEnumerationCompleteProtocolGuid, nullptr, &enumeration))) {
    return;
  }
  const BoardHookTable* table = LocateBoardHookTable();
  // Without a table the event stays open, so a later installation of the protocol tries again.
  if (table == nullptr || table->Slot[0] == nullptr) {
    return;
  }
  // The board is initialised once: a second installation of the protocol
  // must not merge and publish again.
  (void)BootServices()->CloseEvent(Event);
  (void)table->Slot[0]();
}

extern "C" void EFIAPI CloseEventOnSignal(EFI_EVENT Event, void*) { (void)BootServices()->CloseEvent(Event); }

extern "C" void EFIAPI OnSmmReadyToLock(EFI_EVENT, void*) {
  void* interface = nullptr;
  (void)BootServices()->LocateProtocol(&EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID, nullptr, &interface);
}

extern "C" void EFIAPI OnReadyToBootBoardHook(EFI_EVENT Event, void*) {
  (void)BootServices()->CloseEvent(Event);
  const BoardHookTable* table = LocateBoardHookTable();
  if (table != nullptr && table->Slot[1] != nullptr) {
    (void)table->Slot[1]();
  }
  // The temporary event's notify closes the event itself when it runs. If creating it fails,
  // nothing is signalled.
  EFI_EVENT once = nullptr;
  if (!EfiError(BootServices()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CloseEventOnSignal, nullptr, &once))) {
    (void)BootServices()->SignalEvent(once);
  }
}

extern "C" void EFIAPI OnExitBootServicesBoardHook(EFI_EVENT Event, void*) {
  (void)BootServices()->CloseEvent(Event);
  // Slot 2 is BoardHookNoOp in every table here.
  const BoardHookTable* table = LocateBoardHookTable();
  if (table != nullptr && table->Slot[2] != nullptr) {
    (void)table->Slot[2]();
  }
}

// --- Override merge and publication ---

void MergeVariableDefaults(VariableDefaultOverride** list, UINTN* count, const VariableDefaultOverride* set,
                           UINTN setCount) {
  // Into an empty list every set entry is appended, row-less ones included. Into a non-empty list,
  // an unmatched entry without rows is skipped.
  if (*count == 0) {
    for (UINTN index = 0; index < setCount; index++) {
      if (!AppendEntry(list, count, set[index])) {
        return;
      }
    }
    return;
  }
  // Taken before the loop, so entries appended during this call are never matched by a later
  // update of the same set.
  const UINTN listCount = *count;
  for (UINTN index = 0; index < setCount; index++) {
    const VariableDefaultOverride& update = set[index];
    bool found = false;
    for (UINTN entry = 0; entry < listCount; entry++) {
      if (SameVariable((*list)[entry], update)) {
        found = true;
        // A pool failure stops the whole merge. Entries already merged stay merged, and the caller
        // still publishes and frees the list.
        if (!MergeRows((*list)[entry], update)) {
          return;
        }
      }
    }
    if (!found && update.RowCount != 0 && !AppendEntry(list, count, update)) {
      return;
    }
  }
}

void FreeVariableDefaults(VariableDefaultOverride* list, UINTN count) {
  if (list == nullptr) {
    return;
  }
  for (UINTN index = 0; index < count; index++) {
    // Entries without rows have null Rows, which FreePool ignores.
    FreePool(const_cast<VariableDefaultRow*>(list[index].Rows));
  }
  FreePool(list);
}

EFI_STATUS PublishSetupDefaults(const VariableDefaultOverride* list, UINTN count) {
  for (UINTN index = 0; index < count; index++) {
    const VariableDefaultOverride& entry = list[index];
    if (entry.RowCount == 0) {
      continue;
    }
    const SetupDefaultsPcdPair* pair = nullptr;
    // There is no break, so when several pairs share the name the last one is used.
    for (const SetupDefaultsPcdPair& candidate : kSetupDefaultsPcdPairs) {
      if (NameEquals(candidate.Name, entry.Name)) {
        pair = &candidate;
      }
    }
    if (pair == nullptr) {
      continue;
    }
    // The platform's setup code owns the copy from here on.
    VariableDefaultRow* rows = CopyRows(entry.Rows, entry.RowCount);
    // Entries before this one stay published, and later entries are not published.
    if (rows == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    // The row address and count are both written as 64-bit PCDs.
    SetPcd({pair->AddressToken, U64, reinterpret_cast<uintptr_t>(rows)});
    SetPcd({pair->CountToken, U64, entry.RowCount});
  }
  return EFI_SUCCESS;
}

// --- Board rows ---

EFI_STATUS AddBoardRows(BoardRow* area, u32* counter, const BoardRow* rows, UINTN byteLength) {
  // A zero byte length is refused the same way as a null pointer.
  if (area == nullptr || counter == nullptr || rows == nullptr || byteLength == 0) {
    return EFI_INVALID_PARAMETER;
  }
  // A trailing partial row is dropped by the division.
  const UINTN rowCount = byteLength / sizeof(BoardRow);
  // The first test makes the subtraction safe from underflow, and the second avoids overflowing
  // counter + rowCount. Every source row counts against the space, even rows that the selector
  // test will skip.
  if (*counter >= kBoardRowsPerArea || rowCount > kBoardRowsPerArea - *counter) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN index = 0; index < rowCount; index++) {
    // Only rows with selector 0 are stored, and counter advances once for each stored row.
    if (rows[index].Selector == 0) {
      area[(*counter)++] = rows[index];
    }
  }
  return EFI_SUCCESS;
}

BoardRow* BoardRowArea(u8 boardType) {
  const int index = BoardTypeIndex(boardType);
  // Null for a board type not in kBoardTypes.
  return index < 0 ? nullptr : mState.rowAreas[index];
}

// --- Board facts ---

u8 GetLskSeriesCached() {
  // Read once, then served from the cache until ResetBoardDefaults.
  if (!mState.seriesRead) {
    mState.series = GetLskSeries();
    mState.seriesRead = true;
  }
  return mState.series;
}

u8 GetChipsetRevision() {
  if (!mState.revisionRead) {
    // Configuration byte 8 (the revision ID) of bus 0, device 31, function 0, cached like the
    // series.
    mState.revision = PciRead8(0, 31, 0, 8);
    mState.revisionRead = true;
  }
  return mState.revision;
}

u32 GetCpuSignature() {
  u32 registers[4] = {};
  BoardIo()->Cpuid(1, registers);
  // Clears bits 0-3, 12-15 and 28-31 of CPUID leaf 1 EAX before the signature is compared.
  return registers[0] & 0x0FFF0FF0;
}

BOOLEAN IsRootPortDevicePresent(u32 portIndex) {
  constexpr u32 kRootPortDevices[] = {28, 29, 27};
  constexpr u32 kPortsPerDevice = 8;
  // Eight ports per device. Port 2 maps to slot 0 (device 28) and port 17 to slot 2 (device 27).
  const u32 slot = portIndex / kPortsPerDevice;
  if (slot >= KIV_ARRAY_COUNT(kRootPortDevices)) {
    // No device of the chipset serves the port; its configuration space
    // address would otherwise land in another bus's.
    return 0;
  }
  const u32 device = kRootPortDevices[slot];
  u32 function = 0;
  const u8 series = GetLskSeriesCached();
  u8 portId = 0;
  u32 firstPort = 0;
  // For the listed series and port ranges, the function comes from the port's 4-bit field in its
  // group's private register. Port 2 on series 4, for example, uses bits 8-10 of port 0x80's
  // register 0. Otherwise function 0 is used.
  if (((series == 4 && portIndex < 28) || ((series == 5 || series == 3) && portIndex < 12)) &&
      RootPortGroup(portIndex, &portId, &firstPort)) {
    function = (PrivateRegisterRead32(portId, 0) >> (4 * (portIndex - firstPort))) & 7;
  }
  // A vendor ID of 0xFFFF means no function responds at that address.
  if (PciRead16(0, device, function, 0) == 0xFFFF) {
    return 0;
  }
  // The port counts as present only when bit 6 of the 16-bit register at offset 0x1A is set.
  return (PciRead16(0, device, function, 0x1A) & (1u << 6)) != 0 ? 1 : 0;
}

extern "C" EFI_STATUS EFIAPI GetBoardIdCallback(u16* BoardId) {
  if (BoardId == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *BoardId = Pcd16(kPcdBoardId);
  return EFI_SUCCESS;
}

// --- The slots ---

extern "C" EFI_STATUS EFIAPI InitBoardById() {
  // Board 27 publishes 2 board rows and every other type-2 id publishes 4. The PCDs are written
  // only when AddBoardRows accepts the rows.
  const u32 id = BoardId();
  MergeAndPublishDefaults(kType2Selection, id);
  PublishBoardRows(2, id == 27 ? 2 : 4, false);
  SetRootPortPresent(IsRootPortDevicePresent(2));
  SetPcds(kType2Pcds);
  return FinishBoardInit();
}

extern "C" EFI_STATUS EFIAPI InitBoardByIdType3() {
  const u32 id = BoardId();
  MergeAndPublishDefaults(kType3Selection, id);
  PublishBoardRows(3, 2, true);
  SetRootPortPresent(IsRootPortDevicePresent(2));
  SetPcds(kType3Pcds);
  // Only ids 1 to 4 get token 68. Other type-3 ids leave it at its default, because kType3Pcds
  // omits it.
  if (id == 1) {
    SetPcd({68, U32, 0x09020007});
  } else if (id >= 2 && id <= 4) {
    SetPcd({68, U32, 0x090B0002});
  }
  return FinishBoardInit();
}

extern "C" EFI_STATUS EFIAPI InitBoardByIdType4() {
  const u32 id = BoardId();
  MergeAndPublishDefaults(kType4Selection, id);
  PublishBoardRows(4, 3, false, 2);
  SetRootPortPresent(IsRootPortDevicePresent(2));
  // The later write wins, so token 257 ends as 4 when the platform kind is 4 and as 2 otherwise.
  SetPcd({257, U8, 2});
  if (Pcd8(kPcdPlatformKind) == 4) {
    SetPcd({257, U8, 4});
  }
  if (id == 63) {
    SetPcds(kType4Id63Pcds);
    if (Pcd8(55) == 2) {
      SetPcd({43, U32, 0x09070013});
    }
    // Only board 63 gets this name PCD. Token 37 below is written for every type-4 id.
    SetPcd({356, U64, kBoardNameType4Id63});
  }
  SetPcd({37, U64, kBoardNameType4});
  SetPcds(kCommonType4Pcds);
  return FinishBoardInit();
}

extern "C" EFI_STATUS EFIAPI InitBoardByIdType7() {
  const u32 id = BoardId();
  MergeAndPublishDefaults(kType7Selection, id);
  PublishBoardRows(7, 4, true);
  // Root port 4 is probed only for ids 10 to 12. The && skips the PCI reads for other ids, which
  // get 0.
  SetRootPortPresent((id == 10 || id == 11 || id == 12) && IsRootPortDevicePresent(4) ? 1 : 0);
  SetPcds(kType7Pcds);
  if (id == 12) {
    // Written after kType7Pcds, so its zeros replace those values for board 12.
    SetPcds(kType7Id12Pcds);
  }
  return FinishBoardInit();
}

extern "C" EFI_STATUS EFIAPI ApplyPlatformConfigHob() {
  const EFI_HOB_GUID_TYPE* hob = FindGuidHob(DxeHobList(mState.systemTable), gPlatformConfigHobGuid);
  const u8 kind = Pcd8(kPcdPlatformKind);
  // Without the HOB, or for a platform kind outside 2 to 4, nothing is written.
  if (hob == nullptr || kind < 2 || kind > 4) {
    return EFI_SUCCESS;
  }
  // A HOB too short for all four bytes is not the platform's configuration.
  const ByteReader data = GuidHobData(hob);
  u8 first = 0;
  u8 firstClear = 0;
  u8 second = 0;
  u8 secondClear = 0;
  // ReadU8 fails for an offset past the HOB data, so a short HOB leaves the PCD untouched.
  if (!data.ReadU8(0x1CA, &first) || !data.ReadU8(0x20A, &firstClear) || !data.ReadU8(0x38F, &second) ||
      !data.ReadU8(0x3CF, &secondClear)) {
    return EFI_SUCCESS;
  }
  // Set when either byte is non-zero while its clear byte is 0. For example, first 1 with
  // firstClear 0 sets it, but first 1 with firstClear 5 and second 0 does not. This function never
  // clears the PCD.
  if ((first != 0 && firstClear == 0) || (second != 0 && secondClear == 0)) {
    SetPcd({kPcdPlatformConfigSet, Bool, 1});
  }
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI BoardHookNoOp() { return EFI_SUCCESS; }

// --- Board-information variables ---

void WriteBoardInfoVariables() {
  u8 volatileData[kSetupVolatileDataSize];
  UINTN volatileSize = sizeof(volatileData);
  u32 volatileAttributes = 0;
  // Without a readable SetupVolatileData, nothing is written at all.
  if (EfiError(ReadVariableZeroed(RuntimeServices(), u"SetupVolatileData", gSetupVariableGuid, volatileData,
                                  &volatileSize, &volatileAttributes))) {
    return;
  }
  u8 boardInfo[kBoardInfoSetupSize];
  UINTN boardInfoSize = sizeof(boardInfo);
  u32 boardInfoAttributes = 0;
  if (EfiError(ReadVariableZeroed(RuntimeServices(), u"BoardInfoSetup", gBoardInfoSetupGuid, boardInfo, &boardInfoSize,
                                  &boardInfoAttributes))) {
    // A missing BoardInfoSetup is written later with non-volatile, boot-service attributes.
    boardInfoAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  }

  void* source = nullptr;
  if (!EfiError(BootServices()->LocateProtocol(&gBoardInfoSourceProtocolGuid, nullptr, &source)) && source != nullptr) {
    const u16 word = static_cast<const BOARD_INFO_SOURCE_PROTOCOL*>(source)->GetBoardInfoWord();
    // Stored low byte first. Without the protocol, bytes 0 and 1 keep their stored values.
    volatileData[0] = static_cast<u8>(word);
    volatileData[1] = static_cast<u8>(word >> 8);
  }
  volatileData[2] = Pcd8(kPcdPlatformKind);
  volatileData[3] = Pcd8(252);
  volatileData[4] = Pcd8(38);
  // 1 when bit 23 of configuration dword 0xE4 of device 0 is clear.
  volatileData[5] = (PciRead32(0, 0, 0, 0xE4) & (1u << 23)) == 0 ? 1 : 0;
  // The low five bits of the LPC device ID are ignored before the comparison.
  volatileData[6] = (ReadLpcDeviceId() & 0xFFE0) == kVolatileDataChipsetFamily ? 9 : 7;
  volatileData[78] = PcdBool(58);
  volatileData[104] = Pcd8(289);
  // When PCD 333 is false, byte 105 keeps its stored value.
  if (PcdBool(333)) {
    volatileData[105] = Pcd8(304);
  }
  volatileData[108] = PcdBool(334) ? 1 : 0;

  const u16 boardInfo36 = Pcd16(36);
  const u16 boardInfo21 = Pcd16(21);
  const u16 boardId = Pcd16(kPcdBoardId);
  const u16 boardInfo56 = Pcd16(56);
  // memcpy places each 16-bit PCD in native byte order at an offset that need not be aligned.
  memcpy(&boardInfo[0], &boardInfo36, 2);
  memcpy(&boardInfo[2], &boardInfo21, 2);
  boardInfo[4] = PcdBool(72);
  boardInfo[5] = Pcd8(61);
  boardInfo[6] = Pcd8(69);
  boardInfo[7] = Pcd8(70);
  memcpy(&boardInfo[8], &boardId, 2);
  boardInfo[10] = PcdBool(285);
  boardInfo[11] = Pcd8(251);
  memcpy(&boardInfo[12], &boardInfo56, 2);
  boardInfo[14] = Pcd8(71);

  // Setup is updated only when PCD 72 is true.
  if (PcdBool(72)) {
    u8 setup[kSetupVariableSize];
    UINTN setupSize = sizeof(setup);
    u32 setupAttributes = 0;
    // A stored "Setup" too short for the byte is left as it is.
    if (!EfiError(ReadVariableZeroed(RuntimeServices(), kSetupVariableName, gSetupVariableGuid, setup, &setupSize,
                                     &setupAttributes)) &&
        setupSize > kSetupBoardInfoByte) {
      // Mirrors PCD 71, which is also stored in boardInfo[14], and keeps the stored attributes and
      // size.
      setup[kSetupBoardInfoByte] = Pcd8(71);
      (void)RuntimeServices()->SetVariable(kSetupVariableName, &gSetupVariableGuid, setupAttributes, setupSize, setup);
    }
  }

  // SetupVolatileData is written with boot-service access only. If that write fails,
  // BoardInfoSetup is not written either.
  if (EfiError(RuntimeServices()->SetVariable(u"SetupVolatileData", &gSetupVariableGuid,
                                              EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(volatileData), volatileData))) {
    return;
  }
  (void)RuntimeServices()->SetVariable(u"BoardInfoSetup", &gBoardInfoSetupGuid, boardInfoAttributes, sizeof(boardInfo),
                                       boardInfo);
}
