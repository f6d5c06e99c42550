// BoardDefaultsDxe: adapts one firmware image to the boards it serves. The
// board type PCD picks a three-slot hook table, published as a protocol;
// slot 0 runs once PCI enumeration is complete and merges the setup-default
// overrides that fit the board, publishes them through PCD pairs, publishes
// the board's rows and PCDs and fills the board-information variables;
// slot 1 runs at ReadyToBoot, slot 2 at ExitBootServices.
#pragma once

#include <cstddef>
#include "KivBase.h"

#include "PiPei.h"
#include "UefiSystemTable.h"

inline constexpr EFI_GUID gBoardHookProtocolGuid = {
    0x78DBCABF, 0xC544, 0x4E6F, {0xAF, 0x3A, 0x71, 0x17, 0xD9, 0x42, 0x4E, 0xD1}};
inline constexpr EFI_GUID gSaSetupGuid = {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};
inline constexpr EFI_GUID gLskSetupGuid = {
    0x4570B7F1, 0xADE8, 0x4943, {0x8D, 0xC3, 0x40, 0x64, 0x72, 0x84, 0x23, 0x84}};
inline constexpr EFI_GUID gQzSetupGuid = {0x5432122D, 0xD034, 0x49D2, {0xA6, 0xDE, 0x65, 0xA8, 0x29, 0xEB, 0x4C, 0x74}};
inline constexpr EFI_GUID gBoardInfoSetupGuid = {
    0x1E785E1A, 0x8EC4, 0x49E4, {0x82, 0x75, 0xFB, 0xBD, 0xED, 0xED, 0x18, 0xE7}};
inline constexpr EFI_GUID gPlatformConfigHobGuid = {
    0x9B2071D4, 0xB054, 0x4E0C, {0x8D, 0x09, 0x11, 0xCF, 0x8B, 0x9F, 0x03, 0x23}};
inline constexpr EFI_GUID gBoardInfoSourceProtocolGuid = {
    0xFD0F4478, 0x0EFD, 0x461D, {0xBA, 0x2D, 0xE5, 0x8C, 0x45, 0xFD, 0x5F, 0x5E}};
// Standard names of DXE not in the shared headers: the end of PCI
// enumeration and the ExitBootServices group.
inline constexpr EFI_GUID gEfiPciEnumerationCompleteProtocolGuid = {
    0x30CFE3E7, 0x3DE1, 0x4586, {0xBE, 0x20, 0xDE, 0xAB, 0xA1, 0xB3, 0xB7, 0x93}};
inline constexpr EFI_GUID gEfiEventExitBootServicesGuid = {
    0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};

using BOARD_HOOK = EFI_STATUS(EFIAPI*)();
// Slot 0 board initialisation, slot 1 ReadyToBoot work, slot 2
// ExitBootServices work; a null slot is skipped.
struct BoardHookTable {
  BOARD_HOOK Slot[3];
};

// The platform's source of the first word of "SetupVolatileData"; only its
// second function is called.
struct BOARD_INFO_SOURCE_PROTOCOL {
  void* Function0;
  u16(EFIAPI* GetBoardInfoWord)();
};

// One default of a setup variable: width in bytes (1, 2 or 4; a row of
// width 0 is carried and means nothing to this driver), byte offset, value.
#pragma pack(push, 1)
struct VariableDefaultRow {
  u64 Width;
  u64 Offset;
  u64 Value;
};
#pragma pack(pop)
static_assert(sizeof(VariableDefaultRow) == 24);

// The defaults of one variable, in an override set or in the merged list.
struct VariableDefaultOverride {
  const CHAR16* Name;
  EFI_GUID Guid;
  u64 VariableSize;
  const VariableDefaultRow* Rows;
  u64 RowCount;
};

// A row of the board's table: only rows whose selector is 0 are taken.
#pragma pack(push, 1)
struct BoardRow {
  u32 Selector;
  u8 Data[16];
};
#pragma pack(pop)
static_assert(sizeof(BoardRow) == 20);
inline constexpr u32 kBoardRowsPerArea = 8;

// Sizes of the setup variables, as the override entries carry them
// ("Setup" and "CpuSetup" beside their other users).
inline constexpr u64 kSaSetupSize = 1528;
inline constexpr u64 kLskSetupSize = 2189;
inline constexpr u64 kQzSetupSize = 118;
inline constexpr UINTN kSetupVolatileDataSize = 173;
inline constexpr UINTN kBoardInfoSetupSize = 15;
// The byte of "Setup" that takes PCD 71 when PCD 72 is TRUE.
inline constexpr u32 kSetupBoardInfoByte = 85;

// PCD tokens read and written here.
inline constexpr UINTN kPcdBoardId = 32;             // u16
inline constexpr UINTN kPcdBoardType = 280;          // u8
inline constexpr UINTN kPcdPlatformKind = 250;       // u8
inline constexpr UINTN kPcdBoardRowCount = 513;      // u32
inline constexpr UINTN kPcdBoardRowArea = 514;       // u64
inline constexpr UINTN kPcdBoardIdCallback = 533;    // u64
inline constexpr UINTN kPcdRootPortPresent = 536;    // boolean
inline constexpr UINTN kPcdPlatformConfigSet = 523;  // boolean
inline constexpr UINTN kPcdBoardNameSource = 33;     // pointer
inline constexpr UINTN kPcdBoardNameCopy = 554;      // pointer

// The published override rows of a variable: PCD pair (address, row count).
struct SetupDefaultsPcdPair {
  const CHAR16* Name;
  UINTN AddressToken;
  UINTN CountToken;
};
inline constexpr SetupDefaultsPcdPair kSetupDefaultsPcdPairs[] = {
    {u"Setup", 611, 612},    {u"SaSetup", 609, 610}, {u"CpuSetup", 599, 600},
    {u"LskSetup", 605, 606}, {u"QzSetup", 603, 604},
};

// A PCD write of the board's list.
enum class PcdWidth : u8 { U8, U16, U32, U64, Bool };
struct BoardPcdWrite {
  UINTN Token;
  PcdWidth Width;
  u64 Value;
};

// The board data: override sets, board rows, processor and chipset values.
struct OverrideSet {
  const VariableDefaultOverride* Entries;
  UINTN Count;
};
enum class OverrideSetId : u8 {
  Base,
  A,
  C,
  D,
  E,
  F,
  G,
  H,
  I,
  J,
  K,
  L,
  M,
  N,
  P,
  Q,
  Base3,
  Base3b,
  R,
  S,
  P3,
  Q3,
  T,
  Base7,
  Base7b,
  U,
  P7,
  Q7,
  N7,
  Count
};
OverrideSet BoardOverrideSet(OverrideSetId id);
// The board's row table (selector 0, four rows) that every board type takes
// the first rows of.
extern const BoardRow kBoardRowSource[4];
// The processor signature (CPUID 1, EAX & 0x0FFF0FF0) that adds set N.
inline constexpr u32 kOverrideCpuSignature = 0x000A0670;
// The LPC device id family (masked with 0xFFE0) that gives 9 in byte 6 of
// "SetupVolatileData".
inline constexpr u16 kVolatileDataChipsetFamily = 0x5100;
// The board-name constants of board type 4 (PCD 356 for board id 63, 37
// always).
inline constexpr u64 kBoardNameType4Id63 = 0x3336445241534F42ull;
inline constexpr u64 kBoardNameType4 = 0x3430445241534F42ull;

// --- The driver ---

extern "C" {
// Constructor and entry point of the image.
EFI_STATUS EFIAPI InitBoardHookTable(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI BoardInitEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

void EFIAPI OnPciEnumerationComplete(EFI_EVENT Event, void* Context);
void EFIAPI CloseEventOnSignal(EFI_EVENT Event, void* Context);
void EFIAPI OnSmmReadyToLock(EFI_EVENT Event, void* Context);
void EFIAPI OnReadyToBootBoardHook(EFI_EVENT Event, void* Context);
void EFIAPI OnExitBootServicesBoardHook(EFI_EVENT Event, void* Context);

// The slots.
EFI_STATUS EFIAPI InitBoardById();
EFI_STATUS EFIAPI InitBoardByIdType3();
EFI_STATUS EFIAPI InitBoardByIdType4();
EFI_STATUS EFIAPI InitBoardByIdType7();
EFI_STATUS EFIAPI ApplyPlatformConfigHob();
EFI_STATUS EFIAPI BoardHookNoOp();

// Published through PCD 533: the board id; EFI_INVALID_PARAMETER for a null
// pointer.
EFI_STATUS EFIAPI GetBoardIdCallback(u16* BoardId);
}

// The table of a board type; null for a type this image does not serve.
const BoardHookTable* BoardHookTableFor(u8 boardType);
// Installs the table on a new handle; EFI_INVALID_PARAMETER without one.
[[nodiscard]] EFI_STATUS InstallBoardHookProtocol(const BoardHookTable* table);

// The merged list lives in boot-services pool. An allocation failure stops
// the merge and leaves the list as far as it was built.
void MergeVariableDefaults(VariableDefaultOverride** list, UINTN* count, const VariableDefaultOverride* set,
                           UINTN setCount);
void FreeVariableDefaults(VariableDefaultOverride* list, UINTN count);
// Copies each entry's rows into a new pool buffer and points its PCD pair at
// it; an allocation failure ends the loop and is returned.
[[nodiscard]] EFI_STATUS PublishSetupDefaults(const VariableDefaultOverride* list, UINTN count);

// Appends the rows of selector 0 to the area after *counter of them.
[[nodiscard]] EFI_STATUS AddBoardRows(BoardRow* area, u32* counter, const BoardRow* rows, UINTN byteLength);
// The board type's area of rows (types 2, 3, 4, 7), null for another.
BoardRow* BoardRowArea(u8 boardType);

u8 GetLskSeriesCached();
u8 GetChipsetRevision();
u32 GetCpuSignature();
// Whether the root port's device answers and reports its link (bit 6 of the
// word at 0x1A). A port past the chipset's three root-port devices is absent.
BOOLEAN IsRootPortDevicePresent(u32 portIndex);
void WriteBoardInfoVariables();

// Forgets the driver's state (the system table, the caches, the rows), as a
// new load of the image would; the constructor calls it first.
void ResetBoardDefaults();
