// The machine of the items that write regions of the system flash through
// the block engine: the region pairs (RegionItems.cpp) and the EC items
// (EcRegionItems.cpp). Each is a row of one table: the word that selects it,
// the pre-flash descriptor it fills, and the step slots it runs; a step may
// put another step into a later slot for the rest of the run (the prepare
// step puts the row's secure write into the write slot).
#pragma once

#include <cstddef>

#include "KivBase.h"
#include "KivCore.h"
#include "KivStatus.h"
#include "RegionDescriptors.h"

using RegionStep = KivStatus (*)();

inline constexpr u32 kOpenSlots = 5;
inline constexpr u32 kProgramSlots = 6;
// Slot numbers (from 1) of the program steps other steps replace.
inline constexpr u32 kPrepareSlot = 3;
inline constexpr u32 kWriteSlot = 4;
// BackupType of a row without top-swap backup blocks.
inline constexpr u8 kNoBackup = 0xFF;

struct RegionRow {
  u32 OpenId;        // the item that takes the word
  u32 ProgramId;     // the item that runs the program steps (an EC item: itself)
  const char* Word;  // the whole word; the one-block pair takes it followed by a number
  u64 JeptBit;
  RegionDescriptorSlot Slot;
  void (*Bind)(const u8* selected);
  KivStatus (*RomIdCheck)(i16 sizeComparison);
  KivStatus (*Prepare)();
  u8 NeedSystemRom;
  RegionStep Open[kOpenSlots];
  const u8 (*OpenOrder)[kOpenSlots];  // null: no open steps
  RegionStep Program[kProgramSlots];
  const u8 (*ProgramOrder)[kProgramSlots];
  RegionStep SecureWrite;  // put into the write slot under secure flash; null: none
  u8 BlockType;            // the region's blocks; the non-critical pairs take every type with bit 7
  u8 BackupType;           // the top-swap backup blocks; kNoBackup: none
  u8 ProgressRow;
  u8 BackupProgressRow;
  u32 SectionBit;       // of the secure session
  bool BootPolicy;      // the policy's boot-block byte decides (else the byte of the other areas)
  bool PolicyTest;      // the policy must allow runtime updates
  bool NonCritical;     // the Tallow flow drives the pair; no capsule test when it programs
  bool FaultTolerant;   // the fault-tolerant start item runs before the blocks are written
  bool WritesNewImage;  // the blocks come from the new image (else see the pair's write source)
};

// The row of an open or program item's module id; N for none.
template <std::size_t N>
constexpr u8 FindRegionRow(const RegionRow (&rows)[N], u32 moduleId) {
  for (u8 i = 0; i < N; i++) {
    if (rows[i].OpenId == moduleId || rows[i].ProgramId == moduleId) {
      return i;
    }
  }
  return static_cast<u8>(N);
}

// The row's descriptor, with its needs as the row has them (a step of an
// earlier run may have cleared some), over the open item's selection.
void FillRegionDescriptor(const RegionRow& row, const u8* selected);
// The row's program steps back into slots, undoing what earlier steps put in.
void RestoreRegionSteps(const RegionRow& row, RegionStep (&slots)[kProgramSlots]);
// Takes every argument that is the row's word together with the ROM file
// (TakeRegionWord) and asks for the row's JEPT command for each.
// LoneOptionStatus's refusal when the word stands alone.
KivStatus TakeRegionWords(ArgList* args, QueueItem* item, const RegionRow& row);
// Opens the row's part of the firmware's signed session: the policy must
// allow it, the signed image is uploaded and the session committed.
// KIV_ERR_SECURE_FLASH_POLICY, KIV_ERR_SECURE_FLASH_POLICY_UNSUPPORTED,
// KIV_ERR_OUT_OF_MEMORY (no signed image), KIV_ERR_LOAD_IMAGE or
// KIV_ERR_SECURE_FLASH_VERIFY.
KivStatus OpenSignedSession(const RegionRow& row);
// Runs the block steps over the installed selection from image under a
// progress row of size bytes.
KivStatus WriteSelected(const u8* image, u8 progressRow, u32 size);

// An item's AfterRegister that resets the state of its row.
template <auto Reset, auto Index>
KivStatus ResetRowAfterRegister(QueueItemList*, KivStatus registered) {
  Reset(Index);
  return registered;
}
