// Multi-tank ROM files: a file that carries two complete firmware images
// (tanks: up, then down), each as large as the system ROM, laid back to back
// from the file's start, with a header that announces them. On KOVU and
// twin-ROM platforms the multi-tank item installs the tank-select hook; the
// pre-flash check calls it right after the ROM file is loaded, and the hook
// narrows the ROM file and ROM image to the chosen tank, so that every later
// check and region item sees that image only.
//
// Every byte of the file and of the "FIDT" table is read through a
// ByteReader; every count, size and offset the file announces is checked
// against the file before it is used.
#pragma once

#include <stddef.h>

#include "KivBase.h"
#include "KivStatus.h"
#include "KivUefiTypes.h"
#include "RomRecords.h"

// ---------------------------------------------------------------------------
// The tank-select hook

// Answers KIV_SUCCESS when the run goes on with the ROM file (narrowed or
// unchanged), else the status the run ends with.
using TankSelectHook = KivStatus (*)();

// Installs the hook (null: none).
void InstallTankSelectHook(TankSelectHook hook);
// The installed hook; null when none is: the file is used as loaded. The
// pre-flash check calls it once, right after the ROM file was loaded.
TankSelectHook GetTankSelectHook();

// ---------------------------------------------------------------------------
// The file's records (MultiTankHeader, RomRecords.h)

inline constexpr u32 kMultiTankSizesOffset = sizeof(MultiTankHeader);

// The "FIDT" ACPI table: the 36-byte ACPI header, then a "$FID" record.
inline constexpr u32 kFidtSignature = 0x54444946;  // "FIDT"
inline constexpr u32 kFidtRecordOffset = 36;

// ---------------------------------------------------------------------------
// The tank table

// What the check found of one tank; all zero when the check did not reach it.
struct TankRow {
  EFI_GUID FirmwareGuid;
  char FirmwareId[9];  // 8 characters of the tank's firmware id and a zero
  u32 FidOffset;       // of its "$FID" record within the tank
  u32 Offset;          // of the tank in the file
  u32 Size;
};

// Tanks 0 (up) and 1 (down); further tanks a header announces are not
// looked at.
inline constexpr u32 kTankRows = 2;
inline constexpr u8 kNoTank = 255;

// Row 0 or 1 of the last check.
const TankRow* GetTankRow(u32 index);

// Offset of the first header at a multiple of 2048 from the file's start;
// false when there is none.
[[nodiscard]] bool FindTankHeader(const u8* data, u32 size, u32* offset);

// The firmware id and GUID of the tank's "$FID" record (the one starting in
// the 130 bytes from its firmware-id file) into the row; false, and the
// row's id fields cleared, when the tank has none.
[[nodiscard]] bool ReadTankFirmwareId(const u8* tank, u32 size, TankRow* row);

// Checks whether the file is a multi-tank file and fills the tank table.
// *multiTank is false (and KIV_SUCCESS answered) for a file not larger than
// the system ROM, without a header, or whose header announces one tank or
// none: that file is used as one image. For a multi-tank file:
// KIV_SUCCESS; KIV_ERR_MULTI_TANK_ROMID when a tank is not as large as the
// system ROM, leaves the file, has no "$FID" record, or the header's count
// or sizes lie past the file's end; KIV_ERR_MULTI_TANK_SAME_ROMID when both
// tanks carry the same firmware GUID and id.
[[nodiscard]] KivStatus CheckMultiTankImage(const u8* data, u32 size, bool* multiTank);

// The tank whose firmware GUID and id equal the running firmware's ("FIDT"):
// the last such tank; with "/ATR" the one that does not match (kNoTank when
// both or neither match). kNoTank without a readable "FIDT" table.
u8 MatchTankToPlatform();

// A MemAlloc copy of the "FIDT" table and its length; null when the
// platform has none or no memory is left. The caller frees it.
u8* ReadFidtTable(u32* length);

// The hook: checks the loaded ROM file and narrows the ROM file and ROM
// image to the chosen tank. KIV_SUCCESS (also for a file that is not a
// multi-tank file), the check's refusal, or KIV_ERR_MULTI_TANK_ROMID when
// no tank fits the request.
[[nodiscard]] KivStatus SelectTankImage();

// Forgets the hook, the requests and the table: tests and the run's reset.
void ResetMultiTankState();
