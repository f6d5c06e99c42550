// The firmware's protected update interface as the DSDT describes it: the
// "KTNV" operation region, the Field list after it, and the KTNV data at
// the physical address of its KTMA field. Platform mode detection probes it;
// the Tallow run reads it once more for its own use.
#pragma once

#include "ByteReader.h"
#include "KivStatus.h"

struct TallowNvsInfo {
  u64 Address;     // the Tallow memory (the data's u32 at 0; the upper half stays 0)
  u32 SizeMb;      // the memory's size in MB
  u32 IoTrapPort;  // the port whose write traps into the firmware
  u32 RecoveryAddress;
  u32 KtfwValue;  // read only when the field list has KTFW
  u32 KttsValue;  // read only when the field list has KTTS
};

// The KTNV data: 22 bytes at KTMA's address.
inline constexpr u32 kTallowNvsDataSize = 22;

// The physical addresses of the fields the walk looks for; 0 for a field
// the list does not have (and Found says which it has).
enum : u8 {
  TALLOW_FIELD_KTMA = 1 << 0,
  TALLOW_FIELD_KTMS = 1 << 1,
  TALLOW_FIELD_KTIA = 1 << 2,
  TALLOW_FIELD_KTRA = 1 << 3,
  TALLOW_FIELD_KTFW = 1 << 4,
  TALLOW_FIELD_KTTS = 1 << 5,
};
struct TallowNvsFields {
  u64 Address[6];  // by the bit number of TALLOW_FIELD_*
  u8 Found;        // TALLOW_FIELD_* bits
};

// The first "KTNV" that follows an OperationRegion opcode, its DWord
// offset and Word length, the Field right after it, and a walk of its list
// (reserved and named entries, lengths in bits as AML package lengths,
// summed in bits) up to the region's length or the end of the Field's
// package, whichever comes first. False when there is no such region or no Field
// after it; a list cut short by the table's end keeps what it found. Nothing
// outside the table is read.
[[nodiscard]] bool FindTallowNvsFields(ByteReader dsdt, TallowNvsFields* fields);

// The interface values: the fields found in the DSDT checked (KTMA, KTMS and
// KTIA present at addresses other than 0 and 0xFFFFFFFF, KTMA not at
// 0xFFFF0000) and the KTNV data read through a mapping. KIV_SUCCESS, or
// KIV_ERR_UNDEFINED without a DSDT, region, Field or valid field, with a
// failed mapping, or with Address 0 and no KTFW field. ktfwFound, when not
// null, tells whether a field list that was walked had KTFW (untouched when
// no list was found).
[[nodiscard]] KivStatus ProbeTallowNvsInfo(TallowNvsInfo* info, bool* ktfwFound = nullptr);

// The run's interface values and whether its field list lacks KTFW: read by
// ReadTallowNvsInfo; the option table obeys gTallowNvs.KtfwValue.
extern TallowNvsInfo gTallowNvs;
extern u8 gTallowKtfwMissing;
// ProbeTallowNvsInfo into gTallowNvs, setting gTallowKtfwMissing.
[[nodiscard]] KivStatus ReadTallowNvsInfo();
// Forgets the run's values (the end of the Tallow run, tests).
void ResetTallowNvsInfo();

// The DSDT as a MemAlloc'd copy the caller frees; null when the platform
// has none or no memory is left.
u8* ReadDsdtCopy(u32* size);
