// The firmware's block table as several targets draw it from their input,
// and its mirror with which the seed builder writes it, so that a target
// and its seeds read one layout.
//
// Layout: a u8 row count (1 + byte % MaxRows); unless the shape always
// tiles, a layout byte (bit 0 set: the rows tile the flash from 0, else each
// row has a u16 start in 256-byte steps before its other bytes); per row a
// size byte ((1 + byte % RowSteps) x RowStep) and a type byte.
#pragma once

#include <vector>

#include "FlashRecords.h"
#include "FuzzInput.h"

struct FuzzBlockShape {
  u32 MaxRows;
  u32 RowStep;
  u32 RowSteps;
  bool AlwaysTiled;  // no layout byte: the rows tile the flash from 0
};

// Up to 128 KiB of flash: room for every patch placement, small enough to run
// quickly.
inline constexpr FuzzBlockShape kFlashPatchesBlocks = {.MaxRows = 8, .RowStep = 0x1000, .RowSteps = 4};
// Tiled rows: the backup block and the blocks the firmware names lie in one
// flash of the rows' summed size.
inline constexpr FuzzBlockShape kFaultTolerantBlocks = {
    .MaxRows = 8, .RowStep = 0x1000, .RowSteps = 4, .AlwaysTiled = true};
inline constexpr FuzzBlockShape kRegionPrepareBlocks = {.MaxRows = 8, .RowStep = 0x800, .RowSteps = 4};
inline constexpr FuzzBlockShape kOaKeyBlocks = {.MaxRows = 8, .RowStep = 0x1000, .RowSteps = 4};
// Tiled rows: the flash is one block of the rows' summed size.
inline constexpr FuzzBlockShape kEcUpdateBlocks = {.MaxRows = 8, .RowStep = 0x1000, .RowSteps = 4, .AlwaysTiled = true};

// The rows, at least one; *tiledEnd (when given) is where tiled rows end,
// the sum of the rows' sizes.
std::vector<BlockInfo> DrawBlockTable(FuzzInput& input, const FuzzBlockShape& shape, u32* tiledEnd = nullptr);

// One row of a seed: its size as a count of the shape's steps (1 to
// RowSteps), its type, and its start in 256-byte steps (read only when the
// rows do not tile).
struct FuzzSeedBlock {
  u8 Steps;
  u8 Type;
  u16 Start = 0;
};

// Writes rows (1 to MaxRows of them) as DrawBlockTable reads them back.
FuzzSeed& WriteBlockTable(FuzzSeed& seed, const FuzzBlockShape& shape, const std::vector<FuzzSeedBlock>& rows,
                          bool tiled = true);
